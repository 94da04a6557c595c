#include "components/darknet/darknet_backend.h"

#include <stdexcept>

namespace framelens {

namespace {

DarknetNetwork checked_plan(const std::string& cfg_path, const std::string& weights_path) {
  DarknetNetwork plan = read_darknet_cfg(cfg_path);
  if (plan.detection_layers == 0) {
    throw std::runtime_error(cfg_path + ": darknet cfg has no [yolo] layer");
  }
  check_darknet_weights_file(plan, weights_path);
  return plan;
}

}  // namespace

DarknetInstance::DarknetInstance(const DarknetNetwork& plan, const std::string& cfg_path,
                                 const std::string& weights_path, InferenceTarget target)
    : net_(cv::dnn::readNetFromDarknet(cfg_path, weights_path)),
      input_(cv::Size(plan.width, plan.height)) {
  if (net_.empty()) throw std::runtime_error("darknet network is empty: " + cfg_path);
  net_.setPreferableBackend(target.backend);
  net_.setPreferableTarget(target.target);

  const std::vector<int> ids = net_.getUnconnectedOutLayers();
  const std::vector<std::string> names = net_.getUnconnectedOutLayersNames();
  bool any_detection = false;
  for (std::size_t i = 0; i < ids.size() && i < names.size(); ++i) {
    output_names_.push_back(names[i]);
    // OpenCV builds both [yolo] and [region] layers as its "Region" layer.
    const bool detection = net_.getLayer(ids[i])->type == "Region";
    output_is_detection_.push_back(detection);
    any_detection = any_detection || detection;
  }
  if (!any_detection) {
    throw std::runtime_error(cfg_path + ": no output of the network is a [yolo] layer");
  }
}

std::vector<bbox_t> DarknetInstance::detect(const cv::Mat& frame, float threshold) {
  net_.setInput(input_.prepare(frame));
  net_.forward(outputs_, output_names_);
  candidates_.clear();
  for (std::size_t i = 0; i < outputs_.size() && i < output_is_detection_.size(); ++i) {
    if (output_is_detection_[i]) {
      collect_yolo_candidates(outputs_[i], threshold, frame.size(), candidates_);
    }
  }
  return select_detections(candidates_, frame.size(), kDarknetNmsIou);
}

DarknetBackend::DarknetBackend(const std::string& cfg_path, const std::string& weights_path,
                               InferenceTarget target, SharedModelCache* cache)
    : plan_(checked_plan(cfg_path, weights_path)),
      pool_(model_pool<DarknetInstance>(
          cache, {cfg_path, weights_path}, model_variant(target),
          [plan = plan_, target](const std::vector<std::string>& paths) {
            return std::make_unique<DarknetInstance>(plan, paths[0], paths[1], target);
          })) {}

std::vector<bbox_t> DarknetBackend::detect(const cv::Mat& frame, float threshold) {
  InstancePool<DarknetInstance>::Lease instance = pool_->acquire();
  return instance->detect(frame, threshold);
}

}  // namespace framelens
