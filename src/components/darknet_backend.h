// cv::dnn backend of the Detector: a darknet network read from its cfg and weights.
#ifndef FRAMELENS_COMPONENTS_DARKNET_BACKEND_H
#define FRAMELENS_COMPONENTS_DARKNET_BACKEND_H

#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "components/darknet_cfg.h"
#include "components/darknet_input.h"
#include "components/detector.h"
#include "components/yolo_decode.h"

namespace framelens {

class DarknetBackend final : public DetectorBackend {
 public:
  // Checks the cfg and the size of the weights file before OpenCV reads them (OpenCV itself
  // accepts truncated weights); throws std::runtime_error (or cv::Exception) on any fault.
  DarknetBackend(const std::string& cfg_path, const std::string& weights_path,
                 InferenceTarget target);
  std::vector<bbox_t> detect(const cv::Mat& frame, float threshold) override;

  cv::Size net_size() const { return input_.net_size(); }

 private:
  DarknetNetwork plan_;
  cv::dnn::Net net_;
  DarknetInput input_;
  std::vector<std::string> output_names_;
  std::vector<bool> output_is_detection_;  // per output: a [yolo]/[region] layer to decode
  std::vector<cv::Mat> outputs_;
  YoloCandidates candidates_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_DARKNET_BACKEND_H
