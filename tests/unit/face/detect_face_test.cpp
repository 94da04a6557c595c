// detect_face on a scripted face detector: which faces are accepted (they take a serial and go
// to the tracker), which are reported and into which slot, the tracker's part, errors, and
// tracking through the camera's own KalmanTracker.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "face/detect_face.h"
#include "face/face_geometry.h"
#include "support/face_tracker_clock.h"
#include "support/library_fixture.h"
#include "testkit/face_snapshots.h"

namespace framelens {
namespace {

using testing::decode_snapshot;
using testing::LibraryTest;
using testing::make_boxf;
using testing::parse_snapshot_name;
using testing::ScriptedFaceBackend;
using testing::SnapshotSlotBuffers;

constexpr int kCamera = 3;

cv::Mat gradient_frame(int width, int height) {
  cv::Mat frame(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    auto* row = frame.ptr<cv::Vec3b>(y);
    for (int x = 0; x < width; ++x) {
      row[x] = cv::Vec3b(static_cast<uchar>(x * 255 / width), static_cast<uchar>(y * 255 / height),
                         static_cast<uchar>((x + 2 * y) / 5 % 256));
    }
  }
  return frame;
}

// A detected face with five landmarks inside its box.
BoxfWithLandmarksType face(float x1, float y1, float x2, float y2) {
  BoxfWithLandmarksType f;
  f.box = make_boxf(x1, y1, x2, y2, 0, 0.9f);
  const float w = x2 - x1;
  const float h = y2 - y1;
  f.landmarks.points = {{x1 + 0.3f * w, y1 + 0.4f * h},
                        {x1 + 0.7f * w, y1 + 0.4f * h},
                        {x1 + 0.5f * w, y1 + 0.6f * h},
                        {x1 + 0.35f * w, y1 + 0.8f * h},
                        {x1 + 0.65f * w, y1 + 0.8f * h}};
  f.landmarks.valid = true;
  f.valid = true;
  return f;
}

// The name detect_face must give a face whose crop is (x, y, w, h).
std::string expected_name(const BoxfWithLandmarksType& f, unsigned int x, unsigned int y,
                          unsigned int w, unsigned int h) {
  const auto& p = f.landmarks.points;
  char name[128];
  std::snprintf(name, sizeof name, "%d-%d-%d-%d-%d-%d_%d-%d", static_cast<int>(p[0].x) - int(x),
                static_cast<int>(p[0].y) - int(y), static_cast<int>(p[1].x) - int(x),
                static_cast<int>(p[1].y) - int(y), static_cast<int>(p[2].x) - int(x),
                static_cast<int>(p[2].y) - int(y), int(w), int(h));
  return name;
}

class FaceCaptureTest : public LibraryTest {
 protected:
  void SetUp() override { backend = &testing::install_scripted_face_detector(state, kCamera); }

  int run(const cv::Mat& image, bool track, int min_width = 0, int min_height = 0,
          int camera = kCamera) {
    return detect_face(state, image, camera, min_width, min_height, track, slots.texts(),
                       slots.names(), slots.track_ids(), seams);
  }
  int run_queued(std::vector<BoxfWithLandmarksType> faces, bool track = false, int min_width = 0,
                 int min_height = 0) {
    backend->script.queued.push_back(std::move(faces));
    return run(frame, track, min_width, min_height);
  }
  // Uses a tracker that records what it is given and returns it unchanged, with track ids
  // 100, 101, ...
  void record_tracker() {
    seams.track = [this](std::vector<bbox_t> boxes) {
      tracker_inputs.push_back(boxes);
      for (std::size_t i = 0; i < boxes.size(); ++i) boxes[i].track_id = 100 + i;
      return boxes;
    };
  }
  std::int32_t serial() const { return state.face_serial.load(); }

  // Checks slot `slot` against a face reported with crop (x, y, w, h).
  void expect_slot(int slot, const BoxfWithLandmarksType& f, unsigned int x, unsigned int y,
                   unsigned int w, unsigned int h, int track_id) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    EXPECT_EQ(slots.name(slot), expected_name(f, x, y, w, h));
    EXPECT_EQ(slots.track_id(slot), track_id);
    const cv::Mat decoded = decode_snapshot(slots.text(slot));
    ASSERT_FALSE(decoded.empty());
    const cv::Rect rect{static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                        static_cast<int>(h)};
    EXPECT_EQ(decoded.size(), cv::Size(rect.width, rect.height));
    EXPECT_LT(cv::norm(decoded, frame(rect), cv::NORM_L1) / (w * h * 3.0), 2.0);
  }

  ScriptedFaceBackend* backend = nullptr;
  FaceCaptureSeams seams;
  SnapshotSlotBuffers slots;
  std::vector<std::vector<bbox_t>> tracker_inputs;
  cv::Mat frame = gradient_frame(640, 480);
};

TEST_F(FaceCaptureTest, CameraWithoutFaceModelGivesZeroAndIsRegistered) {
  record_tracker();
  EXPECT_EQ(run(frame, true, 0, 0, 77), 0);
  EXPECT_EQ(state.registry.count(77), 1u);
  EXPECT_FALSE(state.registry.at(77).faces.loaded);
  EXPECT_TRUE(tracker_inputs.empty());
  for (int slot = 0; slot < SnapshotSlotBuffers::kSlotsWithSpare; ++slot)
    EXPECT_TRUE(slots.untouched(slot));
  EXPECT_TRUE(backend->script.calls.empty());
}

TEST_F(FaceCaptureTest, DetectorGetsTheFrameUncopiedWithItsThresholds) {
  run_queued({face(100, 100, 200, 220)});
  ASSERT_EQ(backend->script.calls.size(), 1u);
  const testing::BackendCall& call = backend->script.calls[0];
  EXPECT_EQ(call.pixels, frame.data);
  EXPECT_EQ(call.size, frame.size());
  EXPECT_FLOAT_EQ(call.score_threshold, 0.6f);
  EXPECT_FLOAT_EQ(call.iou_threshold, 0.45f);
  EXPECT_EQ(call.topk, 400u);
}

TEST_F(FaceCaptureTest, NothingDetectedGivesZeroAndLeavesTheTrackerAlone) {
  record_tracker();
  EXPECT_EQ(run_queued({}, true), 0);
  EXPECT_TRUE(tracker_inputs.empty());
  EXPECT_EQ(serial(), 0);
  for (int slot = 0; slot < SnapshotSlotBuffers::kSlotsWithSpare; ++slot)
    EXPECT_TRUE(slots.untouched(slot));
}

TEST_F(FaceCaptureTest, GeometryByTable) {
  // Frame 640 x 480. Each row is one call with one face.
  struct Case {
    const char* what;
    BoxfWithLandmarksType detected;
    int min_width, min_height;
    bool accepted, reported;
    unsigned int x, y, w, h;  // the crop, when accepted
  };
  BoxfWithLandmarksType invalid = face(100, 100, 200, 200);
  invalid.valid = false;
  BoxfWithLandmarksType box_flag_only = face(100, 100, 200, 200);
  box_flag_only.box.valid = false;  // the record's own flag is what counts
  const Case cases[] = {
      {"x1 = 10: left 0, full widening", face(10, 30, 110, 150), 0, 0, true, true, 0, 10, 140, 170},
      {"ordinary face", face(200.6f, 150.2f, 290.9f, 260.7f), 0, 0, true, true, 180, 130, 130, 160},
      {"W + 30 shrunk to W + 5", face(550, 100, 650, 200), 0, 0, true, false, 530, 80, 115, 150},
      {"right end W - 2", face(500, 100, 623, 200), 0, 0, true, false, 480, 80, 158, 150},
      {"right end W - 1", face(500, 100, 624, 200), 0, 0, true, false, 480, 80, 159, 150},
      {"right end W - 3", face(500, 100, 622, 200), 0, 0, true, true, 480, 80, 157, 150},
      {"right end W - 3 unshrunk", face(500, 100, 617, 200), 0, 0, true, true, 480, 80, 157, 150},
      {"bottom end H - 2", face(100, 350, 200, 453), 0, 0, true, false, 80, 330, 140, 148},
      {"bottom end H - 1", face(100, 350, 200, 454), 0, 0, true, false, 80, 330, 140, 149},
      {"bottom end H - 3", face(100, 350, 200, 452), 0, 0, true, true, 80, 330, 140, 147},
      {"width at the minimum", face(100, 100, 200, 200), 140, 150, true, true, 80, 80, 140, 150},
      {"width under the minimum", face(100, 100, 200, 200), 141, 0, false, false, 0, 0, 0, 0},
      {"height under the minimum", face(100, 100, 200, 200), 0, 151, false, false, 0, 0, 0, 0},
      {"record not valid", invalid, 0, 0, false, false, 0, 0, 0, 0},
      {"box flag clear, record valid", box_flag_only, 0, 0, true, true, 80, 80, 140, 150},
      {"unordered box", face(200, 100, 100, 200), 0, 0, false, false, 0, 0, 0, 0},
      {"negative edge", face(-5, 100, 100, 200), 0, 0, false, false, 0, 0, 0, 0},
      {"wider than the frame", face(0, 10, 700, 100), 0, 0, false, false, 0, 0, 0, 0},
      {"taller than the frame", face(10, 0, 100, 500), 0, 0, false, false, 0, 0, 0, 0},
  };
  record_tracker();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    slots = SnapshotSlotBuffers();
    tracker_inputs.clear();
    const std::int32_t before = serial();
    const int filled = run_queued({c.detected}, true, c.min_width, c.min_height);
    EXPECT_EQ(serial(), before + (c.accepted ? 1 : 0));
    ASSERT_EQ(tracker_inputs.size(), 1u);
    ASSERT_EQ(tracker_inputs[0].size(), c.accepted ? 1u : 0u);
    if (c.accepted) {
      const bbox_t& box = tracker_inputs[0][0];
      EXPECT_EQ(box.x, c.x);
      EXPECT_EQ(box.y, c.y);
      EXPECT_EQ(box.width, c.w);
      EXPECT_EQ(box.height, c.h);
      EXPECT_EQ(box.serial, static_cast<unsigned int>(before));
    }
    EXPECT_EQ(filled, c.reported ? 1 : 0);
    if (c.reported) expect_slot(0, c.detected, c.x, c.y, c.w, c.h, 100);
    for (int slot = c.reported ? 1 : 0; slot < SnapshotSlotBuffers::kSlotsWithSpare; ++slot)
      EXPECT_TRUE(slots.untouched(slot));
    EXPECT_TRUE(slots.guards_intact());
  }
}

TEST_F(FaceCaptureTest, TrackerBoxesCarryTheCropScoreAndSerial) {
  record_tracker();
  state.face_serial = 41;
  ASSERT_EQ(run_queued({face(10, 30, 110, 150), face(300, 200, 380, 300)}, true), 2);
  ASSERT_EQ(tracker_inputs.size(), 1u);
  ASSERT_EQ(tracker_inputs[0].size(), 2u);
  const bbox_t& first = tracker_inputs[0][0];
  EXPECT_EQ(first.x, 0u);
  EXPECT_EQ(first.y, 10u);
  EXPECT_EQ(first.width, 140u);
  EXPECT_EQ(first.height, 170u);
  EXPECT_FLOAT_EQ(first.score, 0.97f);
  EXPECT_EQ(first.class_id, 0u);
  EXPECT_EQ(first.track_id, 0u);
  EXPECT_EQ(first.serial, 41u);
  EXPECT_EQ(tracker_inputs[0][1].serial, 42u);
  EXPECT_EQ(serial(), 43);
}

TEST_F(FaceCaptureTest, NegativeMinimumRejectsEverythingWithoutMovingTheSerial) {
  record_tracker();
  state.face_serial = 500;
  const std::vector<BoxfWithLandmarksType> faces = {
      face(10, 30, 110, 150), face(300, 200, 380, 300), face(400, 50, 460, 120)};
  EXPECT_EQ(run_queued(faces, true, -1, 0), 0);
  EXPECT_EQ(run_queued(faces, true, 0, -20), 0);
  EXPECT_EQ(run_queued(faces, false, -1, -1), 0);
  EXPECT_EQ(serial(), 500);
  // With tracking, the tracker still sees both calls, each with an empty list.
  ASSERT_EQ(tracker_inputs.size(), 2u);
  EXPECT_TRUE(tracker_inputs[0].empty());
  EXPECT_TRUE(tracker_inputs[1].empty());
  for (int slot = 0; slot < SnapshotSlotBuffers::kSlotsWithSpare; ++slot)
    EXPECT_TRUE(slots.untouched(slot));
}

TEST_F(FaceCaptureTest, WithoutTrackingTheTrackerIsNotUsed) {
  record_tracker();
  EXPECT_EQ(run_queued({face(10, 30, 110, 150)}, false), 1);
  EXPECT_TRUE(tracker_inputs.empty());
  EXPECT_EQ(slots.track_id(0), 0);
}

TEST_F(FaceCaptureTest, MoreThanNineReportableFacesFillNineSlotsInDetectorOrder) {
  frame = gradient_frame(1280, 720);
  std::vector<BoxfWithLandmarksType> faces;
  for (int i = 0; i < 12; ++i) {
    const float x1 = 40.0f + 300.0f * static_cast<float>(i % 4);
    const float y1 = 40.0f + 220.0f * static_cast<float>(i / 4);
    faces.push_back(face(x1, y1, x1 + 60.0f + static_cast<float>(i), y1 + 80.0f));
  }
  state.face_serial = 7;
  ASSERT_EQ(run_queued(faces, false), kFaceSlots);
  EXPECT_EQ(serial(), 7 + 12);  // the faces left out took serials too
  for (int i = 0; i < kFaceSlots; ++i) {
    const auto& f = faces[static_cast<std::size_t>(i)];
    expect_slot(i, f, unsigned(f.box.x1) - 20, unsigned(f.box.y1) - 20, 100u + unsigned(i), 130u,
                0);
  }
  EXPECT_TRUE(slots.untouched(kFaceSlots));
  EXPECT_TRUE(slots.guards_intact());
}

TEST_F(FaceCaptureTest, FailedEncodingLeavesTheSlotForTheNextFace) {
  int encodings = 0;
  seams.encode_jpeg = [&](const cv::Mat& crop, const std::vector<int>& params,
                          std::vector<unsigned char>& jpeg) {
    if (++encodings == 2) return false;
    return imencode_jpeg(crop, params, jpeg);
  };
  const std::vector<BoxfWithLandmarksType> faces = {
      face(10, 30, 110, 150), face(300, 200, 380, 300), face(400, 50, 460, 120)};
  ASSERT_EQ(run_queued(faces, false), 2);
  EXPECT_EQ(encodings, 3);
  expect_slot(0, faces[0], 0, 10, 140, 170, 0);
  expect_slot(1, faces[2], 380, 30, 100, 120, 0);
  EXPECT_TRUE(slots.untouched(2));
  EXPECT_EQ(serial(), 3);
}

TEST_F(FaceCaptureTest, EveryEncodingFailingFillsNothing) {
  seams.encode_jpeg = [](const cv::Mat&, const std::vector<int>&, std::vector<unsigned char>&) {
    return false;
  };
  EXPECT_EQ(run_queued({face(10, 30, 110, 150), face(300, 200, 380, 300)}, false), 0);
  for (int slot = 0; slot < SnapshotSlotBuffers::kSlotsWithSpare; ++slot)
    EXPECT_TRUE(slots.untouched(slot));
}

TEST_F(FaceCaptureTest, SerialWrapsToZeroAfterTenMillion) {
  record_tracker();
  state.face_serial = 9'999'999;
  ASSERT_EQ(
      run_queued({face(10, 30, 110, 150), face(300, 200, 380, 300), face(400, 50, 460, 120)}, true),
      3);
  ASSERT_EQ(tracker_inputs.size(), 1u);
  ASSERT_EQ(tracker_inputs[0].size(), 3u);
  EXPECT_EQ(tracker_inputs[0][0].serial, 9'999'999u);
  EXPECT_EQ(tracker_inputs[0][1].serial, 10'000'000u);
  EXPECT_EQ(tracker_inputs[0][2].serial, 0u);
  EXPECT_EQ(serial(), 1);
}

TEST_F(FaceCaptureTest, ReportingFollowsTheTrackersOrderAndIdsWithTheCandidatesCrop) {
  const std::vector<BoxfWithLandmarksType> faces = {face(10, 30, 110, 150),    // serial 0
                                                    face(550, 100, 650, 200),  // 1: not reportable
                                                    face(300, 200, 380, 300),  // 2
                                                    face(400, 50, 460, 120)};  // 3
  seams.track = [&](std::vector<bbox_t> boxes) {
    EXPECT_EQ(boxes.size(), 4u);
    std::vector<bbox_t> out;
    auto returned = [&](unsigned int serial, unsigned int id) {
      bbox_t b = boxes[0];
      b.serial = serial;
      b.track_id = id;
      b.x = 1;  // the tracker's estimate, never used for the crop
      b.y = 2;
      b.width = 500;
      b.height = 400;
      out.push_back(b);
    };
    returned(3, 12);
    returned(77, 5);  // an older face's serial: no candidate, skipped
    returned(1, 6);   // candidate outside the report margin, skipped
    returned(0, 9);
    returned(2, 4);
    return out;
  };
  ASSERT_EQ(run_queued(faces, true), 3);
  expect_slot(0, faces[3], 380, 30, 100, 120, 12);
  expect_slot(1, faces[0], 0, 10, 140, 170, 9);
  expect_slot(2, faces[2], 280, 180, 120, 150, 4);
  EXPECT_TRUE(slots.untouched(3));
}

TEST_F(FaceCaptureTest, EmptyTrackerResultGivesZero) {
  int calls = 0;
  seams.track = [&](std::vector<bbox_t> boxes) {
    ++calls;
    EXPECT_EQ(boxes.size(), 1u);
    return std::vector<bbox_t>{};
  };
  EXPECT_EQ(run_queued({face(10, 30, 110, 150)}, true), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(serial(), 1);
  EXPECT_TRUE(slots.untouched(0));
}

TEST_F(FaceCaptureTest, FaceWithFewerThanThreeLandmarksIsTrackedButNotReported) {
  record_tracker();
  BoxfWithLandmarksType two_points = face(10, 30, 110, 150);
  two_points.landmarks.points.resize(2);
  two_points.landmarks.points.shrink_to_fit();  // nothing to read behind the two points
  BoxfWithLandmarksType no_points = face(200, 30, 300, 150);
  no_points.landmarks.points.clear();
  no_points.landmarks.points.shrink_to_fit();
  const BoxfWithLandmarksType whole = face(300, 200, 380, 300);
  ASSERT_EQ(run_queued({two_points, no_points, whole}, true), 1);
  ASSERT_EQ(tracker_inputs.size(), 1u);
  EXPECT_EQ(tracker_inputs[0].size(), 3u);
  EXPECT_EQ(serial(), 3);
  expect_slot(0, whole, 280, 180, 120, 150, 102);
  EXPECT_TRUE(slots.untouched(1));
}

TEST_F(FaceCaptureTest, ErrorsOfTheComponentsReachTheCaller) {
  ::testing::internal::CaptureStdout();
  backend->script.error = "face detector broke";
  EXPECT_THROW(run(frame, false), std::runtime_error);
  backend->script.error.reset();

  seams.track = [](std::vector<bbox_t>) -> std::vector<bbox_t> {
    throw std::runtime_error("tracker broke");
  };
  EXPECT_THROW(run_queued({face(10, 30, 110, 150)}, true), std::runtime_error);

  seams.encode_jpeg = [](const cv::Mat&, const std::vector<int>&,
                         std::vector<unsigned char>&) -> bool {
    throw std::runtime_error("encoder broke");
  };
  EXPECT_THROW(run_queued({face(10, 30, 110, 150)}, false), std::runtime_error);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  for (int slot = 0; slot < SnapshotSlotBuffers::kSlotsWithSpare; ++slot)
    EXPECT_TRUE(slots.untouched(slot));

  // The camera's face pipeline was released on the way out each time.
  seams = FaceCaptureSeams{};
  EXPECT_EQ(run_queued({face(10, 30, 110, 150)}, false), 1);
}

TEST_F(FaceCaptureTest, NothingIsWrittenToStandardOutput) {
  record_tracker();
  ::testing::internal::CaptureStdout();
  run_queued({face(10, 30, 110, 150), face(550, 100, 650, 200)}, true);
  run_queued({}, false);
  run(frame, false, 0, 0, 1234);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(FaceCaptureTest, ConcurrentCallsShareTheSerialAndSerialisePerCamera) {
  constexpr int kOther = 4;
  ScriptedFaceBackend& other = testing::install_scripted_face_detector(state, kOther);
  const std::vector<BoxfWithLandmarksType> faces = {
      face(10, 30, 110, 150), face(300, 200, 380, 300), face(400, 50, 460, 120)};
  backend->script.fallback = faces;
  other.script.fallback = faces;
  state.face_serial = kLastFaceSerial - 100;

  std::mutex seen_mutex;
  std::vector<unsigned int> seen;
  std::atomic<int> inside[2] = {0, 0};
  std::atomic<bool> overlapped{false};
  auto worker = [&](int camera, int index) {
    FaceCaptureSeams own;
    own.track = [&](std::vector<bbox_t> boxes) {
      if (inside[index].fetch_add(1) != 0) overlapped = true;
      std::this_thread::yield();
      {
        std::lock_guard<std::mutex> guard(seen_mutex);
        for (const bbox_t& b : boxes) seen.push_back(b.serial);
      }
      inside[index].fetch_sub(1);
      return boxes;
    };
    SnapshotSlotBuffers buffers(kFaceSlots, 1 << 18);
    for (int call = 0; call < 40; ++call) {
      const int filled = detect_face(state, frame, camera, 0, 0, true, buffers.texts(),
                                     buffers.names(), buffers.track_ids(), own);
      EXPECT_EQ(filled, 3);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker, t % 2 ? kOther : kCamera, t % 2);
  for (std::thread& thread : threads) thread.join();

  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(seen.size(), 4u * 40u * 3u);
  const std::set<unsigned int> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), seen.size());
  EXPECT_EQ(serial(), static_cast<std::int32_t>(seen.size()) - 101);
  EXPECT_EQ(backend->script.calls.size() + other.script.calls.size(), 160u);
}

// With tracking through the camera's own KalmanTracker: faces are reported from the call after
// the one that opened their track, with track ids that stay the same. The trackers run on a
// clock that moves 40 ms per call.
class FaceTrackingTest : public LibraryTest {
 protected:
  // One call with the given faces, 40 ms after the one before; returns the filled slots'
  // (track id, crop width) in order.
  std::vector<std::pair<int, int>> call(std::vector<BoxfWithLandmarksType> faces, bool track,
                                        int camera = kCamera) {
    auto found = backends.find(camera);
    if (found == backends.end()) {
      ScriptedFaceBackend& backend = testing::install_scripted_face_detector(state, camera);
      testing::put_face_tracker_on(state.registry.at(camera), clock);
      found = backends.emplace(camera, &backend).first;
    }
    found->second->script.queued.push_back(std::move(faces));
    clock.advance(std::chrono::milliseconds(40));
    SnapshotSlotBuffers slots;
    const int filled = detect_face(state, frame, camera, 0, 0, track, slots.texts(), slots.names(),
                                   slots.track_ids());
    std::vector<std::pair<int, int>> reported;
    for (int slot = 0; slot < filled; ++slot) {
      const auto name = parse_snapshot_name(slots.name(slot));
      EXPECT_TRUE(name.has_value());
      EXPECT_FALSE(decode_snapshot(slots.text(slot)).empty());
      reported.emplace_back(slots.track_id(slot), name ? name->width : -1);
    }
    return reported;
  }

  testing::SteppedClock clock;
  std::map<int, ScriptedFaceBackend*> backends;
  cv::Mat frame = cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 120, 150));
};

TEST_F(FaceTrackingTest, AFaceIsReportedFromItsSecondCallWithAStableId) {
  EXPECT_TRUE(call({face(100, 100, 200, 220)}, true).empty());
  const auto second = call({face(103, 101, 203, 221)}, true);
  ASSERT_EQ(second.size(), 1u);
  const int id = second[0].first;
  EXPECT_GE(id, 1);
  EXPECT_EQ(second[0].second, 140);  // the widened detection, not the tracker's estimate
  for (int step = 2; step < 8; ++step) {
    const float x = 100.0f + 3.0f * static_cast<float>(step);
    const auto later = call({face(x, 100, x + 100 + step, 220)}, true);
    ASSERT_EQ(later.size(), 1u) << step;
    EXPECT_EQ(later[0].first, id) << step;
    EXPECT_EQ(later[0].second, 140 + step) << step;
  }
}

TEST_F(FaceTrackingTest, FacesFarApartGetTheirOwnIds) {
  const std::vector<BoxfWithLandmarksType> faces = {face(50, 50, 150, 170),
                                                    face(400, 200, 500, 320)};
  EXPECT_TRUE(call(faces, true).empty());
  const auto second = call(faces, true);
  ASSERT_EQ(second.size(), 2u);
  const std::set<int> ids = {second[0].first, second[1].first};
  EXPECT_EQ(ids.size(), 2u);
  for (int id : ids) EXPECT_GE(id, 1);
  for (int step = 0; step < 4; ++step) {
    const auto later = call(faces, true);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ((std::set<int>{later[0].first, later[1].first}), ids);
  }
  // A third face opens its own track and is reported from the next call on.
  std::vector<BoxfWithLandmarksType> three = faces;
  three.push_back(face(250, 300, 330, 400));
  EXPECT_EQ(call(three, true).size(), 2u);
  const auto with_new = call(three, true);
  ASSERT_EQ(with_new.size(), 3u);
  std::set<int> now;
  for (const auto& [id, width] : with_new) now.insert(id);
  EXPECT_EQ(now.size(), 3u);
  for (int id : ids) EXPECT_EQ(now.count(id), 1u);
}

TEST_F(FaceTrackingTest, CallsWithoutTrackingLeaveTheTrackerAlone) {
  for (int i = 0; i < 3; ++i) {
    const auto untracked = call({face(100, 100, 200, 220)}, false);
    ASSERT_EQ(untracked.size(), 1u);
    EXPECT_EQ(untracked[0].first, 0);
  }
  // The tracker has not seen the face yet.
  EXPECT_TRUE(call({face(100, 100, 200, 220)}, true).empty());
  EXPECT_EQ(call({face(100, 100, 200, 220)}, true).size(), 1u);
}

TEST_F(FaceTrackingTest, EachCameraHasItsOwnTracker) {
  EXPECT_TRUE(call({face(100, 100, 200, 220)}, true).empty());
  EXPECT_TRUE(call({face(100, 100, 200, 220)}, true, 10).empty());
  EXPECT_EQ(call({face(100, 100, 200, 220)}, true).size(), 1u);
}

TEST_F(FaceTrackingTest, AFaceBackAfterItsTrackExpiredStartsAgain) {
  EXPECT_TRUE(call({face(100, 100, 200, 220)}, true).empty());
  const auto second = call({face(100, 100, 200, 220)}, true);
  ASSERT_EQ(second.size(), 1u);
  // A gap shorter than a track lives unmatched keeps the face on its track.
  clock.advance(std::chrono::milliseconds(400));
  const auto after_gap = call({face(100, 100, 200, 220)}, true);
  ASSERT_EQ(after_gap.size(), 1u);
  EXPECT_EQ(after_gap[0].first, second[0].first);
  // Longer than a track lives unmatched: the face opens a new track and waits a call again.
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(call({face(100, 100, 200, 220)}, true).empty());
  const auto again = call({face(100, 100, 200, 220)}, true);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_GE(again[0].first, 1);
  EXPECT_NE(again[0].first, second[0].first);
}

}  // namespace
}  // namespace framelens
