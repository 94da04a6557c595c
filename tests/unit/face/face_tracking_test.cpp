// detect_face with tracking through the camera's own KalmanTracker, on a scripted face
// detector: faces are reported from the call after the one that opened their track, with
// track ids that stay the same. The trackers run on a clock that moves 40 ms per call.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "face/detect_face.h"
#include "support/face_snapshots.h"
#include "support/face_tracker_clock.h"
#include "support/library_fixture.h"

namespace framelens {
namespace {

using testing::decode_snapshot;
using testing::LibraryTest;
using testing::make_boxf;
using testing::parse_snapshot_name;
using testing::ScriptedFaceBackend;
using testing::SnapshotSlotBuffers;

constexpr int kCamera = 9;

BoxfWithLandmarksType face(float x1, float y1, float x2, float y2) {
  BoxfWithLandmarksType f;
  f.box = make_boxf(x1, y1, x2, y2, 0, 0.9f);
  f.landmarks.points = {{x1 + 20, y1 + 30}, {x2 - 20, y1 + 30}, {(x1 + x2) / 2, y1 + 50}};
  f.landmarks.valid = true;
  f.valid = true;
  return f;
}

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
      reported.emplace_back(slots.track_id(slot), name ? (*name)[6] : -1);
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
