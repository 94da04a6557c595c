// A scene at the size it has inside a network input, and the same scene at twice that size made
// of 2x2 blocks: both letterbox into the very same blob, so a model's detections on the two must
// agree to a fraction of a pixel once mapped back.
#ifndef FRAMELENS_TESTS_SUPPORT_LETTERBOX_PAIR_H
#define FRAMELENS_TESTS_SUPPORT_LETTERBOX_PAIR_H

#include <opencv2/core.hpp>

namespace framelens::testing {

struct LetterboxPair {
  cv::Mat small, large;
};

// For a network of this input size (letterboxed, centred).
LetterboxPair same_blob_pair(const cv::Mat& scene, cv::Size input);

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTS_SUPPORT_LETTERBOX_PAIR_H
