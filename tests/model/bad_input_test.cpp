// Unusual and bad frames through every entry point with the real models: each call gives a
// well-formed result, or a std::exception where the entry point lets component errors through
// (detect turns every error into "error vector " and 0).
#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detect/detect.h"
#include "face/detect_face.h"
#include "framelens/framelens.h"
#include "parking/detect_parking_lot.h"
#include "registry/configuration.h"
#include "support/library_fixture.h"
#include "support/shared_files.h"
#include "testkit/temp_dir.h"

namespace framelens {
namespace {

namespace fs = std::filesystem;

enum class Expect { kResult, kError };

struct FrameCase {
  const char* what;
  std::function<cv::Mat(const cv::Mat& photo)> make;
  Expect objects;  // detect never throws: kError means "error vector " and 0
  Expect faces;
  Expect parking;
};

cv::Mat scaled(const cv::Mat& photo, cv::Size size) {
  cv::Mat out;
  cv::resize(photo, out, size, 0, 0, cv::INTER_AREA);
  return out;
}

std::vector<FrameCase> frame_cases() {
  const Expect ok = Expect::kResult;
  const Expect error = Expect::kError;
  return {
      {"empty", [](const cv::Mat&) { return cv::Mat(); }, error, error, error},
      {"grey",
       [](const cv::Mat& p) {
         cv::Mat g;
         cv::cvtColor(p, g, cv::COLOR_BGR2GRAY);
         return g;
       },
       ok, ok, ok},
      {"BGRA",
       [](const cv::Mat& p) {
         cv::Mat g;
         cv::cvtColor(p, g, cv::COLOR_BGR2BGRA);
         return g;
       },
       ok, ok, ok},
      {"16-bit",
       [](const cv::Mat& p) {
         cv::Mat g;
         p.convertTo(g, CV_16UC3, 256);
         return g;
       },
       error, error, error},
      {"float",
       [](const cv::Mat& p) {
         cv::Mat g;
         p.convertTo(g, CV_32FC3, 1.0 / 255);
         return g;
       },
       error, error, error},
      {"1x1",
       [](const cv::Mat& p) {
         return scaled(p, {1, 1});
       },
       ok, ok, ok},
      {"1x10000",
       [](const cv::Mat& p) {
         return scaled(p, {1, 10000});
       },
       ok, ok, ok},
      {"10000x1",
       [](const cv::Mat& p) {
         return scaled(p, {10000, 1});
       },
       ok, ok, ok},
      {"8K",
       [](const cv::Mat& p) {
         return scaled(p, {7680, 4320});
       },
       ok, ok, ok},
      {"region view", [](const cv::Mat& p) { return p(cv::Rect(37, 23, p.cols / 2, p.rows / 2)); },
       ok, ok, ok},
  };
}

class BadInputTest : public testing::LibraryTest {
 protected:
  void SetUp() override {
    cfg_ = testing::shared_file("models/yolo-fastest-1.1.cfg");
    weights_ = testing::shared_file("models/yolo-fastest-1.1.weights");
    face_ = testing::shared_file("models/scrfd_2.5g_bnkps_shape640x640.onnx");
    parking_ = testing::shared_file("models/yolox_nano_yolov6io_416.onnx");
    photo_path_ = testing::shared_file("media/faces_8_children.jpg");
    if (cfg_.empty() || weights_.empty() || face_.empty() || parking_.empty() ||
        photo_path_.empty()) {
      GTEST_SKIP() << "needs the small models and faces_8_children.jpg in "
                   << testing::shared_dir().string();
    }
    testing::lay_out_models(dir_.path(), {cfg_, weights_, face_, parking_}, "models");
    cwd_ = std::make_unique<testing::ScopedCurrentDir>(dir_.path());
    photo_ = cv::imread(photo_path_.string());
    ASSERT_FALSE(photo_.empty());
  }

  int load(int camera) {
    ::testing::internal::CaptureStdout();
    const int result = updatecam(state, camera, true, false, true, true, "models/");
    ::testing::internal::GetCapturedStdout();
    return result;
  }

  fs::path cfg_, weights_, face_, parking_, photo_path_;
  testing::TempDir dir_;
  std::unique_ptr<testing::ScopedCurrentDir> cwd_;
  cv::Mat photo_;
};

TEST_F(BadInputTest, EveryFrameKindThroughEveryEntryPoint) {
  const int camera = 5;
  ASSERT_EQ(load(camera), 1);
  std::vector<DetectionRecord> objects(kDetectionRecords);
  std::vector<DetectionRecord*> object_ptrs;
  for (auto& r : objects) object_ptrs.push_back(&r);
  std::vector<ParkingRecord> vehicles(kParkingRecords);
  std::vector<ParkingRecord*> vehicle_ptrs;
  for (auto& r : vehicles) vehicle_ptrs.push_back(&r);
  std::vector<std::vector<char>> texts(kFaceSlots, std::vector<char>(8 << 20)),
      names(kFaceSlots, std::vector<char>(kSnapshotNameCapacity));
  char* text_ptrs[kFaceSlots];
  char* name_ptrs[kFaceSlots];
  int ids[kFaceSlots];
  for (int j = 0; j < kFaceSlots; ++j) {
    text_ptrs[j] = texts[j].data();
    name_ptrs[j] = names[j].data();
  }

  for (const FrameCase& c : frame_cases()) {
    SCOPED_TRACE(c.what);
    const cv::Mat frame = c.make(photo_);

    ::testing::internal::CaptureStdout();
    const int n = detect(state, frame, camera, object_ptrs.data());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (c.objects == Expect::kError) {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(printed, "error vector \n");
    } else {
      EXPECT_EQ(printed, "");
      ASSERT_GE(n, 0);
      for (int i = 0; i < n; ++i) {
        EXPECT_LE(objects[i].x + objects[i].width, static_cast<unsigned>(frame.cols));
        EXPECT_LE(objects[i].y + objects[i].height, static_cast<unsigned>(frame.rows));
      }
    }

    if (c.faces == Expect::kError) {
      EXPECT_THROW(detect_face(state, frame, camera, 0, 0, false, text_ptrs, name_ptrs, ids),
                   std::exception);
    } else {
      int faces = -1;
      EXPECT_NO_THROW(
          faces = detect_face(state, frame, camera, 0, 0, false, text_ptrs, name_ptrs, ids));
      EXPECT_GE(faces, 0);
      EXPECT_LE(faces, kFaceSlots);
    }

    if (c.parking == Expect::kError) {
      EXPECT_THROW(detect_parking_lot(state, frame, camera, vehicle_ptrs.data()), std::exception);
    } else {
      int found = -1;
      EXPECT_NO_THROW(found = detect_parking_lot(state, frame, camera, vehicle_ptrs.data()));
      EXPECT_GE(found, 0);
      for (int i = 0; i < found; ++i) {
        EXPECT_LE(vehicles[i].x + vehicles[i].width, frame.cols);
        EXPECT_LE(vehicles[i].y + vehicles[i].height, frame.rows);
      }
    }
  }
}

TEST_F(BadInputTest, ExtremeCameraIdsAndFaceSizes) {
  char* no_texts[kFaceSlots] = {};
  char* no_names[kFaceSlots] = {};
  int ids[kFaceSlots];
  for (int camera : {INT_MIN, INT_MAX}) {
    ASSERT_EQ(load(camera), 1);
    EXPECT_EQ(detect_face(state, photo_, camera, INT_MAX, INT_MAX, false, no_texts, no_names, ids),
              0)
        << "no face is that large";
    EXPECT_EQ(detect_face(state, photo_, camera, -1, 20, false, no_texts, no_names, ids), 0)
        << "a negative minimum, taken as unsigned, rejects every face";
  }
  EXPECT_EQ(state.registry.count(INT_MIN) + state.registry.count(INT_MAX), 2u);
}

}  // namespace
}  // namespace framelens
