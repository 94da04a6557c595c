// Folded darknet convolutions against cv::dnn running the same layer from the same weights file.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "components/darknet/darknet_weights.h"

namespace framelens {
namespace {

struct FoldCase {
  const char* name;
  int channels;
  int filters;
  int size;
  int groups;
  bool batch_normalize;
};

// The fold is checked by its effect: a plain convolution loop over the folded weights and bias
// must reproduce the output of cv::dnn, which gets the unfolded parameters. Linear activation
// keeps anything else out of the comparison.
TEST(DarknetWeightsTest, FoldedConvolutionComputesWhatCvDnnComputes) {
  const FoldCase cases[] = {{"3x3 with batch normalization", 3, 5, 3, 1, true},
                            {"1x1 with a bias", 4, 6, 1, 1, false},
                            {"depthwise 5x5", 6, 6, 5, 6, true},
                            {"two groups", 4, 6, 3, 2, true}};
  const int side = 7;
  for (const FoldCase& c : cases) {
    const int in_per_group = c.channels / c.groups;
    // For the first case this is 5 * 4 values for batch normalization plus 5 * 3 * 9 weights, 155
    // floats; for the 1x1 with a bias it is 6 + 6 * 4 = 30.
    const std::size_t floats =
        darknet_conv_floats(c.filters, in_per_group, c.size, c.batch_normalize);
    std::vector<float> parameters(floats);
    cv::RNG rng(3);
    for (float& p : parameters) p = rng.uniform(-1.0f, 1.0f);
    if (c.batch_normalize) {  // variances are positive
      // The per-filter blocks come before the weights, and the fourth one, at 3 * filters, holds
      // the variances. The fill above can make them negative, which has no real square root.
      for (int i = 0; i < c.filters; ++i) parameters[3 * c.filters + i] = rng.uniform(0.1f, 2.0f);
    }
    const std::string cfg =
        "[net]\nwidth=" + std::to_string(side) + "\nheight=" + std::to_string(side) +
        "\nchannels=" + std::to_string(c.channels) +
        "\n[convolutional]\nbatch_normalize=" + std::to_string(c.batch_normalize ? 1 : 0) +
        "\nfilters=" + std::to_string(c.filters) + "\nsize=" + std::to_string(c.size) +
        "\ngroups=" + std::to_string(c.groups) + "\npad=1\nactivation=linear\n";
    // The floats start at byte 20. The three ints cover the first 12 bytes and the vector leaves
    // the other 8 zero.
    std::vector<char> file(20 + 4 * floats);
    const int header[3] = {0, 2, 5};
    std::memcpy(file.data(), header, sizeof header);
    std::memcpy(file.data() + 20, parameters.data(), 4 * floats);
    cv::dnn::Net net =
        cv::dnn::readNetFromDarknet(cfg.data(), cfg.size(), file.data(), file.size());
    const int shape[] = {1, c.channels, side, side};
    cv::Mat input(4, shape, CV_32F);
    rng.fill(input, cv::RNG::UNIFORM, -1.0, 1.0);
    net.setInput(input);
    const cv::Mat expected = net.forward();

    const FoldedConv folded =
        fold_darknet_conv(parameters.data(), c.filters, in_per_group, c.size, c.batch_normalize);
    // Matches pad=1 in the cfg, which pads by half the kernel size, so these odd sizes keep the
    // output at 7x7.
    const int pad = c.size / 2;
    const int per_group_out = c.filters / c.groups;
    double worst = 0.0;
    for (int o = 0; o < c.filters; ++o) {
      // A filter sees only its own group's inputs. With 4 channels and 6 filters in two groups,
      // filter 4 is in group 1 and reads channels 2 and 3.
      const int group = o / per_group_out;
      for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
          double sum = folded.bias[static_cast<std::size_t>(o)];
          for (int ky = 0; ky < c.size; ++ky) {
            for (int kx = 0; kx < c.size; ++kx) {
              const int iy = y + ky - pad;
              const int ix = x + kx - pad;
              // Skipping pixels outside the input is the same as padding with zeros.
              if (iy < 0 || ix < 0 || iy >= side || ix >= side) continue;
              for (int ci = 0; ci < in_per_group; ++ci) {
                const int at[] = {0, group * in_per_group + ci, iy, ix};
                // Folded weights are ordered filter, row, column, then input channel within the
                // group, while the cv::Mat input is channels first.
                sum += input.at<float>(at) *
                       folded.weights[((static_cast<std::size_t>(o) * c.size + ky) * c.size + kx) *
                                          in_per_group +
                                      ci];
              }
            }
          }
          const int at[] = {0, o, y, x};
          worst = std::max(worst, std::abs(sum - expected.at<float>(at)));
        }
      }
    }
    EXPECT_LT(worst, 1e-5) << c.name;
  }
}

}  // namespace
}  // namespace framelens
