// Many host threads calling every exported function at random on overlapping cameras, with
// real models: releases and reloads under running detections, tracking toggled. Every result
// must be well formed; the run is bounded in iterations and time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framelens/framelens.h"
#include "stress/host_fixture.h"

namespace framelens::testing {
namespace {

constexpr int kThreads = 8;
constexpr int kIterationsPerThread = 40;
constexpr auto kTimeBudget = std::chrono::seconds(120);
const int kCameras[] = {INT_MIN, -1, 7, INT_MAX};

struct Slots {
  explicit Slots(std::size_t text_bytes)
      : texts(kFaceSlots, std::vector<char>(text_bytes)),
        names(kFaceSlots, std::vector<char>(kSnapshotNameCapacity)) {
    for (int j = 0; j < kFaceSlots; ++j) {
      text_ptrs[j] = texts[j].data();
      name_ptrs[j] = names[j].data();
    }
  }
  std::vector<std::vector<char>> texts;
  std::vector<std::vector<char>> names;
  char* text_ptrs[kFaceSlots];
  char* name_ptrs[kFaceSlots];
  int track_ids[kFaceSlots] = {};
};

bool is_base64(const char* text) {
  const std::size_t length = std::strlen(text);
  if (length == 0 || length % 4 != 0) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = text[i];
    const bool pad = c == '=' && i + 2 >= length;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || pad)) {
      return false;
    }
  }
  return true;
}

// Checks one call's results and counts what it saw; failures are recorded as test failures.
struct Checker {
  std::atomic<long> detect_calls{0}, face_calls{0}, parking_calls{0}, config_calls{0};
  std::atomic<long> objects{0}, faces{0}, vehicles{0};

  // With tracking on, the first frame after updatecam reports the boxes the flow kept from an
  // earlier frame, unmoved when that frame had another size: a record lies inside one of the
  // sample frames, not necessarily inside this one.
  cv::Size largest_frame;

  void objects_ok(int n, const std::vector<DetectionRecord>& records, const cv::Mat&) {
    ++detect_calls;
    ASSERT_GE(n, 0);
    ASSERT_LE(n, kDetectionRecords);
    objects += n;
    for (int i = 0; i < n; ++i) {
      const DetectionRecord& r = records[i];
      EXPECT_LE(static_cast<long>(r.x) + r.width, largest_frame.width);
      EXPECT_LE(static_cast<long>(r.y) + r.height, largest_frame.height);
      EXPECT_GE(r.confidence, 250);
      EXPECT_LE(r.confidence, 1000);
      EXPECT_NE(r.class_id % kTrackIdsPerClass, 7u);
    }
  }

  void faces_ok(int n, const Slots& slots) {
    ++face_calls;
    ASSERT_GE(n, 0);
    ASSERT_LE(n, kFaceSlots);
    faces += n;
    for (int j = 0; j < n; ++j) {
      int v[8];
      EXPECT_EQ(std::sscanf(slots.name_ptrs[j], "%d-%d-%d-%d-%d-%d_%d-%d", &v[0], &v[1], &v[2],
                            &v[3], &v[4], &v[5], &v[6], &v[7]),
                8)
          << slots.name_ptrs[j];
      EXPECT_TRUE(is_base64(slots.text_ptrs[j]));
      EXPECT_GE(slots.track_ids[j], 0);
    }
  }

  void parking_ok(int n, const std::vector<ParkingRecord>& records, const cv::Mat& frame) {
    ++parking_calls;
    ASSERT_GE(n, 0);
    ASSERT_LE(n, kParkingRecords);
    vehicles += n;
    for (int i = 0; i < n; ++i) {
      const ParkingRecord& r = records[i];
      EXPECT_GE(r.x, 0);
      EXPECT_GE(r.y, 0);
      EXPECT_GE(r.width, 50);
      EXPECT_GE(r.height, 50);
      EXPECT_LE(r.x + r.width, frame.cols);
      EXPECT_LE(r.y + r.height, frame.rows);
      EXPECT_TRUE(r.kind == 0 || r.kind == 3);
    }
  }
};

TEST(StressTest, AllFunctionsFromManyThreadsOnOverlappingCameras) {
  ModelLayout layout;
  if (layout.path().empty()) GTEST_SKIP() << "needs " << layout.missing;
  const std::vector<cv::Mat> frames = sample_frames(480);
  ASSERT_FALSE(frames.empty());
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(layout.path());
  const std::string folder = layout.model_folder();

  for (int camera : kCameras) {
    ASSERT_EQ(updatecam(camera, true, true, true, true, folder.c_str()), 1);
  }

  Checker checker;
  for (const cv::Mat& frame : frames) {
    checker.largest_frame.width = std::max(checker.largest_frame.width, frame.cols);
    checker.largest_frame.height = std::max(checker.largest_frame.height, frame.rows);
  }
  const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
  auto worker = [&](int seed) {
    std::mt19937 random(seed);
    std::vector<DetectionRecord> objects(kDetectionRecords);
    std::vector<DetectionRecord*> object_ptrs(kDetectionRecords);
    for (int i = 0; i < kDetectionRecords; ++i) object_ptrs[i] = &objects[i];
    std::vector<ParkingRecord> vehicles(kParkingRecords);
    std::vector<ParkingRecord*> vehicle_ptrs(kParkingRecords);
    for (int i = 0; i < kParkingRecords; ++i) vehicle_ptrs[i] = &vehicles[i];
    Slots slots(4 * (480 * 480 * 3 + 65536) / 3 + 8);

    for (int i = 0; i < kIterationsPerThread && std::chrono::steady_clock::now() < deadline; ++i) {
      const int camera = kCameras[random() % 4];
      const cv::Mat& frame = frames[random() % frames.size()];
      switch (random() % 8) {
        case 0:
        case 1:
          checker.objects_ok(detect(frame, camera, object_ptrs.data()), objects, frame);
          break;
        case 2:
        case 3:
          checker.faces_ok(detect_face(frame, camera, 20, 20, random() % 2 == 0, slots.text_ptrs,
                                       slots.name_ptrs, slots.track_ids),
                           slots);
          break;
        case 4:
          checker.parking_ok(detect_parking_lot(frame, camera, vehicle_ptrs.data()), vehicles,
                             frame);
          break;
        case 5:
          ++checker.config_calls;
          EXPECT_EQ(initcam(camera, random() % 2 == 0), 1);
          break;
        case 6:
          ++checker.config_calls;
          EXPECT_EQ(updatecam(camera, random() % 2 == 0, random() % 2 == 0, random() % 2 == 0,
                              random() % 2 == 0, folder.c_str()),
                    1);
          break;
        default:
          ++checker.config_calls;
          initialize();
          checker.objects_ok(detect(frame, camera, object_ptrs.data()), objects, frame);
          break;
      }
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, 1000 + t);
  for (std::thread& thread : threads) thread.join();
  std::filesystem::current_path(previous);

  std::printf(
      "stress: %d threads x %d iterations: detect %ld (%ld objects), detect_face %ld "
      "(%ld faces), detect_parking_lot %ld (%ld vehicles), configuration %ld\n",
      kThreads, kIterationsPerThread, checker.detect_calls.load(), checker.objects.load(),
      checker.face_calls.load(), checker.faces.load(), checker.parking_calls.load(),
      checker.vehicles.load(), checker.config_calls.load());
  EXPECT_GT(checker.objects.load(), 0);
  EXPECT_GT(checker.vehicles.load(), 0);
}

}  // namespace
}  // namespace framelens::testing
