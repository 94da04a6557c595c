// cv::dnn backend of the Detector: a darknet network read from its cfg and weights.
#ifndef FRAMELENS_COMPONENTS_DARKNET_BACKEND_H
#define FRAMELENS_COMPONENTS_DARKNET_BACKEND_H

#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "components/detector.h"

namespace framelens {

class DarknetBackend final : public DetectorBackend {
 public:
  DarknetBackend(const std::string& cfg_path, const std::string& weights_path,
                 InferenceTarget target);
  std::vector<bbox_t> detect(const cv::Mat& frame, float threshold) override;

 private:
  cv::dnn::Net net_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_DARKNET_BACKEND_H
