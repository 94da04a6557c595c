// The source-time face tracker on scripted faces: each case gives the boxes of each frame and
// the ids the tracker must give them.
#include "events/source_face_tracker.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace framelens::app {
namespace {

using Ids = std::vector<std::optional<std::uint32_t>>;
using Boxes = std::vector<std::optional<cv::Rect>>;

struct ScriptedFrame {
  double time_ms;
  Boxes boxes;
  Ids expected;
};

struct TrackerCase {
  std::string name;
  std::vector<ScriptedFrame> frames;
};

constexpr std::optional<std::uint32_t> none = std::nullopt;

cv::Rect face_at(int x, int y) {
  return {x, y, 40, 40};
}

// Two faces walking towards each other on nearly the same line, 25 px a frame each: at the
// crossing each box overlaps both predictions, and the prediction keeps each id on its face.
TrackerCase crossing_faces() {
  TrackerCase c{"crossing faces", {}};
  for (int i = 0; i < 10; ++i) {
    const Boxes boxes = {face_at(20 + 25 * i, 100), face_at(245 - 25 * i, 110)};
    // Listed in reverse order after the crossing, as a detector may well do.
    const bool crossed = i >= 5;
    ScriptedFrame frame{i * 100.0, crossed ? Boxes{boxes[1], boxes[0]} : boxes, {}};
    if (i == 0) {
      frame.expected = {none, none};
    } else {
      frame.expected = crossed ? Ids{2u, 1u} : Ids{1u, 2u};
    }
    c.frames.push_back(frame);
  }
  return c;
}

// A confirmed face that the detector misses on one frame keeps its id; the prediction carries
// it over the gap while it moves.
TrackerCase missed_frame() {
  TrackerCase c{"a missed frame", {}};
  for (int i = 0; i < 8; ++i) {
    ScriptedFrame frame{i * 100.0, {face_at(10 + 12 * i, 50)}, {1u}};
    if (i == 0) frame.expected = {none};
    if (i == 4) frame = {i * 100.0, {}, {}};
    c.frames.push_back(frame);
  }
  return c;
}

// A face that leaves for longer than the expiry comes back as a new track; one that is back
// within it keeps its id.
TrackerCase leave_and_return() {
  TrackerCase c{"a face that leaves and returns", {}};
  const std::vector<std::pair<double, Ids>> seen = {
      {0, {none}},
      {100, {1u}},
      {200, {1u}},
      // away for 0.9 s: within the expiry
      {1100, {1u}},
      {1200, {1u}},
      // away for 1.5 s: a new track, confirmed on its second frame
      {2700, {none}},
      {2800, {2u}},
      {2900, {2u}}};
  for (const auto& [time, ids] : seen) c.frames.push_back({time, {face_at(100, 100)}, ids});
  return c;
}

// A box seen on one frame only never gets an id, and does not use one up.
TrackerCase one_frame_ghost() {
  TrackerCase c{"a box on one frame only", {}};
  c.frames = {{0, {face_at(10, 10)}, {none}},
              {100, {face_at(10, 10), face_at(300, 300)}, {1u, none}},
              {200, {face_at(10, 10)}, {1u}},
              {300, {face_at(10, 10), face_at(200, 10)}, {1u, none}},
              {400, {face_at(10, 10), face_at(200, 10)}, {1u, 2u}}};
  return c;
}

// A face that could not be placed in its frame gets no id and leaves the tracks alone.
TrackerCase unplaced_face() {
  TrackerCase c{"a face not placed in the frame", {}};
  c.frames = {{0, {face_at(10, 10), std::nullopt}, {none, none}},
              {100, {std::nullopt, face_at(12, 10)}, {none, 1u}},
              {200, {face_at(14, 10)}, {1u}}};
  return c;
}

TEST(SourceFaceTrackerTest, ScriptedFacesGetTheirIds) {
  for (const TrackerCase& c :
       {crossing_faces(), missed_frame(), leave_and_return(), one_frame_ghost(), unplaced_face()}) {
    SourceFaceTracker tracker;
    for (const ScriptedFrame& frame : c.frames) {
      EXPECT_EQ(tracker.observe(frame.time_ms, frame.boxes), frame.expected)
          << c.name << ", time " << frame.time_ms;
    }
  }
}

// The ids depend on the source times, not on how many frames were analysed in between:
// every second frame of the same faces gives the same tracks.
TEST(SourceFaceTrackerTest, EveryOtherFrameGivesTheSameTracks) {
  SourceFaceTracker all;
  SourceFaceTracker halves;
  for (int i = 0; i < 20; ++i) {
    const Boxes boxes = {face_at(10 + 10 * i, 20), face_at(400 - 10 * i, 40)};
    const Ids ids = all.observe(i * 50.0, boxes);
    if (i % 2 != 0) continue;
    const Ids half_ids = halves.observe(i * 50.0, boxes);
    // Confirmed on the second frame each tracker sees, then the same.
    if (i >= 2) {
      EXPECT_EQ(half_ids, ids) << "frame " << i;
    }
  }
}

// The rules are the caller's: a track may need more frames to be confirmed, or expire sooner.
TEST(SourceFaceTrackerTest, RulesChangeConfirmationAndExpiry) {
  SourceFaceTrackerRules rules;
  rules.confirm_frames = 3;
  rules.expiry = 250.0;
  SourceFaceTracker tracker(rules);
  const Boxes face = {face_at(50, 50)};
  EXPECT_EQ(tracker.observe(0, face), Ids{none});
  EXPECT_EQ(tracker.observe(100, face), Ids{none});
  EXPECT_EQ(tracker.observe(200, face), Ids{1u});
  EXPECT_EQ(tracker.observe(400, face), Ids{1u});    // 200 ms away: within 250
  EXPECT_EQ(tracker.observe(700, face), Ids{none});  // 300 ms away: a new track
  EXPECT_EQ(tracker.open_tracks(), 1u);
}

}  // namespace
}  // namespace framelens::app
