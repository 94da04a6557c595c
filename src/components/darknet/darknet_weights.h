// A darknet convolution's parameters as the channels-last engine takes them: batch
// normalization folded into the weights and bias, the weights reordered from darknet's
// [filters][in / groups][size][size] to [filters][size][size][in / groups].
#ifndef FRAMELENS_COMPONENTS_DARKNET_WEIGHTS_H
#define FRAMELENS_COMPONENTS_DARKNET_WEIGHTS_H

#include <cstddef>
#include <vector>

namespace framelens {

struct FoldedConv {
  std::vector<float> weights;  // [filters][size][size][in_per_group]
  std::vector<float> bias;     // [filters]
};

// The float count of one convolution's parameters in the weights file.
std::size_t darknet_conv_floats(int filters, int in_per_group, int size, bool batch_normalize);

// `parameters` holds darknet_conv_floats(...) floats in the file's order: biases, then with
// batch normalization its scales, rolling means and rolling variances, then the weights. The
// normalization is folded as cv::dnn folds it: each filter's factor scale / sqrt(variance + 1e-6)
// multiplies its weights, and its bias becomes bias - mean * factor.
FoldedConv fold_darknet_conv(const float* parameters, int filters, int in_per_group, int size,
                             bool batch_normalize);

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_DARKNET_WEIGHTS_H
