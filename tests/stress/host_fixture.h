// Lays the sample models out the way the library expects them and provides sample frames.
#ifndef FRAMELENS_TESTS_STRESS_HOST_FIXTURE_H
#define FRAMELENS_TESTS_STRESS_HOST_FIXTURE_H

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "testkit/temp_dir.h"

namespace framelens::testing {

// A temporary folder holding a small darknet network under its fixed names and models/ with
// both ONNX files under theirs. Empty path() when the shared models are absent; `missing` then
// names what is.
class ModelLayout {
 public:
  ModelLayout();

  std::filesystem::path path() const { return dir_ ? dir_->path() : std::filesystem::path(); }
  std::string model_folder() const { return (path() / "models").string() + "/"; }
  std::string missing;

 private:
  std::unique_ptr<TempDir> dir_;
};

// Sample frames from the shared media, scaled so the longer side is at most max_side.
std::vector<cv::Mat> sample_frames(int max_side);

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTS_STRESS_HOST_FIXTURE_H
