// detect_parking_lot on a scripted parking detector: what is asked of the detector, which
// detections become records, where they are written, and what is left alone.
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "parking/detect_parking_lot.h"
#include "support/library_fixture.h"

namespace framelens {
namespace {

using testing::make_boxf;

constexpr ParkingRecord kGuard{-7, -8, -9, -10, -11};

bool same(const ParkingRecord& a, const ParkingRecord& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.kind == b.kind;
}

std::string describe(const ParkingRecord& r) {
  return "{" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.width) +
         ", " + std::to_string(r.height) + ", " + std::to_string(r.kind) + "}";
}

// Ten host records reached through ten pointers, in reverse storage order so that a write
// through the wrong pointer shows; two more records around them that must never be written.
struct HostRecords {
  HostRecords() {
    for (ParkingRecord& r : storage) r = kGuard;
    for (int j = 0; j < 10; ++j) pointers[j] = &storage[10 - j];
  }
  ParkingRecord storage[12];
  ParkingRecord* pointers[10];
};

class ParkingDetectTest : public testing::LibraryTest {
 protected:
  cv::Mat frame{480, 640, CV_8UC3, cv::Scalar(10, 20, 30)};
};

struct Case {
  std::string name;
  std::vector<Boxf> detections;
  std::vector<ParkingRecord> expected;
};

std::vector<Case> table() {
  const float below_51 = std::nextafter(51.0f, 0.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Case> cases{
      {"nothing found", {}, {}},
      {"exactly 50 x 50", {make_boxf(100, 120, 150, 170, 2)}, {{100, 120, 50, 50, 0}}},
      {"differences just below 51",
       {make_boxf(0, 0, below_51, below_51, 5), make_boxf(20.25f, 30.5f, 71.24f, 81.49f, 7)},
       {{0, 0, 50, 50, 0}, {20, 30, 50, 50, 0}}},
      {"width 49.99 skipped", {make_boxf(100, 100, 149.99f, 200, 2)}, {}},
      {"height 49.99 skipped", {make_boxf(100, 100, 200, 149.99f, 2)}, {}},
      {"invalid skipped",
       {make_boxf(0, 0, 100, 100, 2, 0.9f, false), make_boxf(1, 1, 101, 101, 0)},
       {{1, 1, 100, 100, 3}}},
      {"each edge truncated by itself",
       {make_boxf(10.7f, 5.9f, 70.2f, 66.0f, 2)},
       {{10, 5, 59, 60, 0}}},
      {"score not looked at", {make_boxf(0, 0, 60, 60, 2, 0.01f)}, {{0, 0, 60, 60, 0}}},
      {"detector order kept, nothing merged",
       {make_boxf(300, 300, 400, 400, 0, 0.6f), make_boxf(0, 0, 100, 100, 2, 0.99f),
        make_boxf(0, 0, 100, 100, 2, 0.98f)},
       {{300, 300, 100, 100, 3}, {0, 0, 100, 100, 0}, {0, 0, 100, 100, 0}}},
      {"non-finite and huge edges skipped without using a slot",
       {make_boxf(nan, 0, 100, 100, 2), make_boxf(0, 0, inf, 100, 2),
        make_boxf(0, -inf, 100, 100, 2), make_boxf(0, 0, 100, 3e9f, 2),
        make_boxf(-3e38f, 0, 3e38f, 100, 2), make_boxf(5, 6, 65, 76, 2)},
       {{5, 6, 60, 70, 0}}},
  };

  Case fifteen{"fifteen qualifying give the first ten", {}, {}};
  for (int i = 0; i < 15; ++i) {
    fifteen.detections.push_back(make_boxf(float(i), float(2 * i), float(i) + 60, float(2 * i) + 70,
                                           static_cast<unsigned int>(i)));
    if (i < 10) {
      fifteen.expected.push_back({i, 2 * i, 60, 70, (i == 2 || i == 5 || i == 7) ? 0 : 3});
    }
  }
  cases.push_back(fifteen);

  Case twelve{"twelve with the first three too small give nine", {}, {}};
  for (int i = 0; i < 12; ++i) {
    const float side = i < 3 ? 49.0f : 50.0f + float(i);
    twelve.detections.push_back(make_boxf(float(i), 0, float(i) + side, side, 2));
    if (i >= 3) twelve.expected.push_back({i, 0, 50 + i, 50 + i, 0});
  }
  cases.push_back(twelve);

  for (unsigned int label = 0; label < 80; ++label) {
    const int kind = (label == 2 || label == 5 || label == 7) ? 0 : 3;
    cases.push_back({"label " + std::to_string(label),
                     {make_boxf(1, 2, 101, 202, label)},
                     {{1, 2, 100, 200, kind}}});
  }
  return cases;
}

TEST_F(ParkingDetectTest, Table) {
  testing::ScriptedParkingBackend& backend = testing::install_scripted_parking_detector(state, 3);
  for (const Case& c : table()) {
    SCOPED_TRACE(c.name);
    backend.script.queued.push_back(c.detections);
    backend.script.calls.clear();
    HostRecords host;

    ::testing::internal::CaptureStdout();
    const int n = detect_parking_lot(state, frame, 3, host.pointers);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    ASSERT_EQ(n, static_cast<int>(c.expected.size()));
    for (int j = 0; j < n; ++j) {
      EXPECT_TRUE(same(*host.pointers[j], c.expected[j]))
          << "record " << j << ": " << describe(*host.pointers[j]) << " expected "
          << describe(c.expected[j]);
    }
    for (int j = n; j < 10; ++j) {
      EXPECT_TRUE(same(*host.pointers[j], kGuard)) << "record " << j << " behind n was written";
    }
    EXPECT_TRUE(same(host.storage[0], kGuard));
    EXPECT_TRUE(same(host.storage[11], kGuard));

    ASSERT_EQ(backend.script.calls.size(), 1u);
    const testing::BackendCall& call = backend.script.calls[0];
    EXPECT_EQ(call.score_threshold, 0.5f);
    EXPECT_EQ(call.iou_threshold, 0.45f);
    EXPECT_EQ(call.topk, 100u);
    EXPECT_EQ(call.nms_kind, 2u);
    EXPECT_EQ(call.size, frame.size());
    EXPECT_EQ(call.type, CV_8UC3);
    EXPECT_EQ(call.pixels, frame.data) << "the frame's pixels were copied";
  }
}

TEST_F(ParkingDetectTest, CameraWithoutParkingModelGivesZero) {
  testing::install_scripted_parking_detector(state, 1).script.fallback = {
      make_boxf(0, 0, 100, 100, 2)};
  HostRecords host;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(detect_parking_lot(state, frame, 2, host.pointers), 0);  // never seen before
  EXPECT_EQ(detect_parking_lot(state, frame, 2, host.pointers), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  for (const ParkingRecord& r : host.storage) EXPECT_TRUE(same(r, kGuard));
  ASSERT_EQ(state.registry.count(2), 1u);  // the lookup registered the camera with defaults
  EXPECT_FALSE(state.registry.at(2).parking.loaded);
  EXPECT_EQ(state.registry.at(2).parking.model, nullptr);
}

TEST_F(ParkingDetectTest, DetectorErrorReachesTheCaller) {
  testing::ScriptedParkingBackend& backend = testing::install_scripted_parking_detector(state, 4);
  backend.script.error = "parking model failed";
  HostRecords host;
  ::testing::internal::CaptureStdout();
  try {
    detect_parking_lot(state, frame, 4, host.pointers);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "parking model failed");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  for (const ParkingRecord& r : host.storage) EXPECT_TRUE(same(r, kGuard));

  // Both locks were given back on the way out: the camera works again.
  backend.script.error.reset();
  backend.script.queued.push_back({make_boxf(0, 0, 50, 50, 7)});
  EXPECT_EQ(detect_parking_lot(state, frame, 4, host.pointers), 1);
  EXPECT_TRUE(same(*host.pointers[0], ParkingRecord{0, 0, 50, 50, 0}));
  std::unique_lock<RegistryLock> registry(state.registry_lock, std::try_to_lock);
  EXPECT_TRUE(registry.owns_lock());
}

// A detector that looks, from another thread, at which locks are held while it runs, and runs
// another camera's detection meanwhile.
class LockProbe final : public ObjectDetectorBackend {
 public:
  LockProbe(LibraryState& state, CameraContext& context) : state_(state), context_(context) {}
  void detect(const cv::Mat& frame, std::vector<Boxf>& detected, float, float, unsigned int,
              unsigned int) override {
    auto probe = std::async(std::launch::async, [&] {
      if (context_.parking.pipeline.try_lock()) {
        context_.parking.pipeline.unlock();
      } else {
        pipeline_held = true;
      }
      if (state_.registry_lock.try_lock()) {
        state_.registry_lock.unlock();
      } else {
        registry_held = true;
      }
      ParkingRecord record = kGuard;
      ParkingRecord* records[10] = {&record, &record, &record, &record, &record,
                                    &record, &record, &record, &record, &record};
      other_camera_result = detect_parking_lot(state_, frame, 6, records);
      other_camera_record = record;
    });
    probe.get();
    detected.push_back(make_boxf(0, 0, 80, 90, 5));
  }
  bool pipeline_held = false;
  bool registry_held = false;
  int other_camera_result = -1;
  ParkingRecord other_camera_record = kGuard;

 private:
  LibraryState& state_;
  CameraContext& context_;
};

TEST_F(ParkingDetectTest, HoldsOnlyItsCamerasPipelineWhileDetecting) {
  testing::install_scripted_parking_detector(state, 6).script.fallback = {
      make_boxf(1, 1, 61, 61, 0)};
  CameraContext& context = lookup_camera(state, 5);
  auto owned = std::make_unique<LockProbe>(state, context);
  LockProbe& probe = *owned;
  context.parking.publish(std::make_unique<YOLOv6>(std::move(owned)));
  HostRecords host;
  ASSERT_EQ(detect_parking_lot(state, frame, 5, host.pointers), 1);
  EXPECT_TRUE(same(*host.pointers[0], ParkingRecord{0, 0, 80, 90, 0}));
  EXPECT_TRUE(probe.pipeline_held) << "the camera's parking pipeline was free during detection";
  EXPECT_FALSE(probe.registry_held) << "the registry lock was held during detection";
  EXPECT_EQ(probe.other_camera_result, 1) << "another camera's detection was held up";
  EXPECT_TRUE(same(probe.other_camera_record, ParkingRecord{1, 1, 60, 60, 3}));
}

}  // namespace
}  // namespace framelens
