// Lays the sample models out the way the library expects them and provides sample frames.
#ifndef FRAMELENS_TESTS_STRESS_HOST_FIXTURE_H
#define FRAMELENS_TESTS_STRESS_HOST_FIXTURE_H

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace framelens::testing {

// A temporary folder holding cfg/yolov4.cfg, yolov4.weights (a small darknet network) and
// models/ with both ONNX files under their fixed names. Empty path() when the shared models
// are absent; `missing` then names what is.
class ModelLayout {
 public:
  ModelLayout();
  ~ModelLayout();
  ModelLayout(const ModelLayout&) = delete;
  ModelLayout& operator=(const ModelLayout&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::string model_folder() const { return (root_ / "models").string() + "/"; }
  std::string missing;

 private:
  std::filesystem::path root_;
};

// Sample frames from the shared media, scaled so the longer side is at most max_side.
std::vector<cv::Mat> sample_frames(int max_side);

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTS_STRESS_HOST_FIXTURE_H
