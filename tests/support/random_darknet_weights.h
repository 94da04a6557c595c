// Darknet weights files of random values for a cfg, so that the engines can be compared on
// networks that have no trained weights here (yolov4, yolov4-tiny, the small cfgs of the tests).
#ifndef FRAMELENS_TESTS_SUPPORT_RANDOM_DARKNET_WEIGHTS_H
#define FRAMELENS_TESTS_SUPPORT_RANDOM_DARKNET_WEIGHTS_H

#include <filesystem>
#include <string>

namespace framelens::testing {

// Writes a weights file for cfg_text to `path`: weights ~ U(-a, a) with a = sqrt(3 / fan_in)
// (unit variance through each layer), biases and batch-normalization means near 0, scales and
// variances near 1 but not 1, so that folding them is exercised.
void write_random_darknet_weights(const std::string& cfg_text, const std::filesystem::path& path,
                                  unsigned seed = 1);

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTS_SUPPORT_RANDOM_DARKNET_WEIGHTS_H
