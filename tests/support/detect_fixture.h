// Shared set-up of the detect tests: a library state, host-owned records behind guard values,
// textured frames, and a runner that captures what detect prints.
#ifndef FRAMELENS_TESTS_UNIT_DETECT_FIXTURE_H
#define FRAMELENS_TESTS_UNIT_DETECT_FIXTURE_H

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detect/detect.h"
#include "detect/detect_output.h"
#include "registry/configuration.h"
#include "support/library_fixture.h"

namespace framelens::testing {

class DetectTest : public LibraryTest {
 protected:
  static constexpr std::size_t kSlots = 700;
  static constexpr unsigned kGuard = 0xA5A5A5A5u;

  DetectTest() : storage(kSlots) {
    for (auto& record : storage) pointers.push_back(&record);
    reset_records();
  }

  void reset_records() { std::memset(storage.data(), 0xA5, storage.size() * sizeof(storage[0])); }

  // Runs detect on frame with standard output captured.
  int run(int camera_id, const cv::Mat& frame) {
    ::testing::internal::CaptureStdout();
    const int n = detect(state, frame, camera_id, pointers.data());
    output = ::testing::internal::GetCapturedStdout();
    return n;
  }

  // True when records[from] onwards still hold the guard bytes.
  bool untouched_from(std::size_t from) const {
    for (std::size_t i = from; i < storage.size(); ++i) {
      const unsigned* words = reinterpret_cast<const unsigned*>(&storage[i]);
      for (std::size_t w = 0; w < sizeof(DetectionRecord) / sizeof(unsigned); ++w) {
        if (words[w] != kGuard) return false;
      }
    }
    return true;
  }

  // Turns tracking on or off the way the host does (this also clears flow_primed).
  void set_tracking(int camera_id, bool on) {
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(updatecam(state, camera_id, false, on, false, false, ""), 1);
    ASSERT_EQ(::testing::internal::GetCapturedStdout(), "");
  }

  CameraContext& context(int camera_id) { return state.registry.at(camera_id); }

  // A smooth random texture (good corners for optical flow), size canvas_size, from seed.
  static cv::Mat texture(cv::Size canvas_size, unsigned seed) {
    cv::Mat noise(canvas_size, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 2.0);
    cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
    return smooth;
  }

  void expect_records(int n, const std::vector<bbox_t>& expected, const char* what) {
    ASSERT_EQ(n, static_cast<int>(expected.size())) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const DetectionRecord want = to_record(expected[i]);
      const DetectionRecord& got = storage[i];
      EXPECT_EQ(got.x, want.x) << what << " record " << i;
      EXPECT_EQ(got.y, want.y) << what << " record " << i;
      EXPECT_EQ(got.width, want.width) << what << " record " << i;
      EXPECT_EQ(got.height, want.height) << what << " record " << i;
      EXPECT_EQ(got.confidence, want.confidence) << what << " record " << i;
      EXPECT_EQ(got.class_id, want.class_id) << what << " record " << i;
      EXPECT_EQ(got.track_id, want.track_id) << what << " record " << i;
    }
    EXPECT_TRUE(untouched_from(expected.size())) << what;
  }

  std::vector<DetectionRecord> storage;
  std::vector<DetectionRecord*> pointers;
};

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTS_UNIT_DETECT_FIXTURE_H
