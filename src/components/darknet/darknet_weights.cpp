#include "components/darknet/darknet_weights.h"

#include <cmath>

namespace framelens {

namespace {

constexpr float kBatchNormEpsilon = 1e-6f;  // cv::dnn's for darknet's batch normalization

}  // namespace

std::size_t darknet_conv_floats(int filters, int in_per_group, int size, bool batch_normalize) {
  const std::size_t n = static_cast<std::size_t>(filters);
  return n * (batch_normalize ? 4 : 1) + n * static_cast<std::size_t>(in_per_group) *
                                             static_cast<std::size_t>(size) *
                                             static_cast<std::size_t>(size);
}

FoldedConv fold_darknet_conv(const float* parameters, int filters, int in_per_group, int size,
                             bool batch_normalize) {
  const std::size_t n = static_cast<std::size_t>(filters);
  const std::size_t in = static_cast<std::size_t>(in_per_group);
  const std::size_t window = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
  const float* biases = parameters;
  const float* scales = biases + n;
  const float* means = scales + n;
  const float* variances = means + n;
  const float* weights = batch_normalize ? variances + n : biases + n;

  FoldedConv folded;
  folded.bias.resize(n);
  folded.weights.resize(n * in * window);
  for (std::size_t o = 0; o < n; ++o) {
    float factor = 1.0f;
    if (batch_normalize) {
      factor = scales[o] / std::sqrt(variances[o] + kBatchNormEpsilon);
      folded.bias[o] = biases[o] - factor * means[o];
    } else {
      folded.bias[o] = biases[o];
    }
    const float* source = weights + o * in * window;
    float* target = folded.weights.data() + o * window * in;
    for (std::size_t c = 0; c < in; ++c) {
      for (std::size_t k = 0; k < window; ++k) target[k * in + c] = source[c * window + k] * factor;
    }
  }
  return folded;
}

}  // namespace framelens
