#include "support/letterbox_pair.h"

#include <opencv2/imgproc.hpp>

#include "components/onnx/letterbox.h"

namespace framelens::testing {

LetterboxPair same_blob_pair(const cv::Mat& scene, cv::Size input) {
  const LetterboxGeometry g = letterbox_geometry(scene.size(), input, true);
  LetterboxPair pair;
  cv::resize(scene, pair.small, g.content, 0, 0, cv::INTER_AREA);
  cv::resize(pair.small, pair.large, {}, 2, 2, cv::INTER_NEAREST);
  return pair;
}

}  // namespace framelens::testing
