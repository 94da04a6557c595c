// detect_parking_lot end to end: the parking model loaded by updatecam from a model folder, on
// a real parking-area picture.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "framelens/framelens.h"
#include "parking/detect_parking_lot.h"
#include "registry/configuration.h"
#include "support/library_fixture.h"
#include "support/shared_files.h"
#include "testkit/temp_dir.h"

namespace framelens {
namespace {

namespace fs = std::filesystem;

constexpr ParkingRecord kGuard{-1, -1, -1, -1, -1};

// Captures standard output for its lifetime, also when an error leaves the test early.
class StdoutCapture {
 public:
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!taken_) ::testing::internal::GetCapturedStdout();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

class ParkingLotModelTest : public testing::LibraryTest {
 protected:
  // Lays the model out under its fixed name in a folder and loads it for camera_id.
  void load(int camera_id, const fs::path& model) {
    testing::lay_out_models(dir.path(), {{}, {}, {}, model});
    const std::string folder = dir.path().string() + "/";
    StdoutCapture capture;
    const int result = updatecam(state, camera_id, false, false, false, true, folder.c_str());
    const std::string log = capture.take();
    ASSERT_EQ(result, 1) << log;
    EXPECT_EQ(log, "model path " + folder + kParkingModelFile + "\n");
  }
  testing::TempDir dir;
};

TEST_F(ParkingLotModelTest, FindsTheParkedCars) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, "models/yolox_nano_yolov6io_416.onnx");
  FRAMELENS_REQUIRE_SHARED_FILE(image, "media/parking_cctv_qengineering.jpg");
  const cv::Mat frame = cv::imread(image.string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(frame.empty());
  const cv::Mat original = frame.clone();
  load(7, model);

  ParkingRecord storage[kParkingRecords];
  ParkingRecord* records[kParkingRecords];
  for (int j = 0; j < kParkingRecords; ++j) {
    storage[j] = kGuard;
    records[j] = &storage[j];
  }
  StdoutCapture capture;
  const int n = detect_parking_lot(state, frame, 7, records);
  EXPECT_EQ(capture.take(), "");

  ASSERT_GE(n, 3);
  ASSERT_LE(n, kParkingRecords);
  int vehicles = 0;
  for (int j = 0; j < n; ++j) {
    const ParkingRecord& r = storage[j];
    SCOPED_TRACE("record " + std::to_string(j) + ": " + std::to_string(r.x) + "," +
                 std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
                 std::to_string(r.height) + " kind " + std::to_string(r.kind));
    EXPECT_TRUE(r.kind == 0 || r.kind == 3);
    if (r.kind == 0) ++vehicles;
    EXPECT_GE(r.width, 50);
    EXPECT_GE(r.height, 50);
    EXPECT_GE(r.x, 0);
    EXPECT_GE(r.y, 0);
    EXPECT_LE(r.x + r.width, frame.cols);
    EXPECT_LE(r.y + r.height, frame.rows);
  }
  EXPECT_GE(vehicles, 3);
  for (int j = n; j < kParkingRecords; ++j) {
    EXPECT_EQ(storage[j].x, kGuard.x) << "record " << j << " behind n was written";
    EXPECT_EQ(storage[j].kind, kGuard.kind);
  }
  EXPECT_EQ(cv::norm(frame, original, cv::NORM_INF), 0.0) << "the frame was changed";

  // The same frame again gives the same records: nothing is kept between calls.
  ParkingRecord again[kParkingRecords];
  ParkingRecord* again_records[kParkingRecords];
  for (int j = 0; j < kParkingRecords; ++j) again_records[j] = &again[j];
  ASSERT_EQ(detect_parking_lot(state, frame, 7, again_records), n);
  for (int j = 0; j < n; ++j) {
    EXPECT_EQ(again[j].x, storage[j].x);
    EXPECT_EQ(again[j].y, storage[j].y);
    EXPECT_EQ(again[j].width, storage[j].width);
    EXPECT_EQ(again[j].height, storage[j].height);
    EXPECT_EQ(again[j].kind, storage[j].kind);
  }
}

TEST_F(ParkingLotModelTest, CameraWithoutTheModelGivesZero) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, "models/yolox_nano_yolov6io_416.onnx");
  FRAMELENS_REQUIRE_SHARED_FILE(image, "media/parking_cctv_qengineering.jpg");
  const cv::Mat frame = cv::imread(image.string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(frame.empty());
  load(7, model);
  const std::string folder = dir.path().string() + "/";
  ASSERT_EQ(updatecam(state, 8, false, false, false, false, folder.c_str()), 1);
  StdoutCapture capture;

  ParkingRecord record = kGuard;
  ParkingRecord* records[kParkingRecords];
  for (ParkingRecord*& r : records) r = &record;
  EXPECT_EQ(detect_parking_lot(state, frame, 8, records), 0);
  EXPECT_EQ(detect_parking_lot(state, frame, 9, records), 0);  // never registered
  EXPECT_EQ(capture.take(), "");
  EXPECT_EQ(record.x, kGuard.x);
  EXPECT_EQ(record.kind, kGuard.kind);
}

}  // namespace
}  // namespace framelens
