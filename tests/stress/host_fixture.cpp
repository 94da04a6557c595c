#include "stress/host_fixture.h"

#include <algorithm>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "testkit/shared_files.h"

namespace framelens::testing {

namespace fs = std::filesystem;

ModelLayout::ModelLayout() {
  const fs::path models = shared_dir() / "models";
  const fs::path needed[] = {models / "yolo-fastest-1.1.cfg", models / "yolo-fastest-1.1.weights",
                             models / "scrfd_2.5g_bnkps_shape640x640.onnx",
                             models / "yolox_nano_yolov6io_416.onnx"};
  for (const fs::path& file : needed) {
    if (!fs::is_regular_file(file)) {
      missing = file.string();
      return;
    }
  }
  dir_ = std::make_unique<TempDir>();
  lay_out_models(dir_->path(), {needed[0], needed[1], needed[2], needed[3]}, "models");
}

std::vector<cv::Mat> sample_frames(int max_side) {
  std::vector<cv::Mat> frames;
  for (const char* name : {"dog.jpg", "faces_8_children.jpg", "parking_cctv_qengineering.jpg"}) {
    cv::Mat image = cv::imread((shared_dir() / "media" / name).string(), cv::IMREAD_COLOR);
    if (image.empty()) continue;
    const double scale = static_cast<double>(max_side) / std::max(image.cols, image.rows);
    if (scale < 1.0) cv::resize(image, image, cv::Size(), scale, scale, cv::INTER_AREA);
    frames.push_back(image);
  }
  return frames;
}

}  // namespace framelens::testing
