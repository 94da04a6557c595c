// Track ids of Detector::tracking_id over scripted sequences of frames.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "components/darknet/detector.h"
#include "components/tracking/track_ids.h"
#include "testkit/scripted_backends.h"

namespace framelens {
namespace {

using testing::make_box;

// A 20x20 box of the class whose centre is at (cx, cy).
bbox_t at(unsigned int cx, unsigned int cy, unsigned int class_id = 2) {
  return make_box(cx - 10, cy - 10, 20, 20, class_id);
}

std::vector<unsigned int> ids(const std::vector<bbox_t>& boxes) {
  std::vector<unsigned int> result;
  for (const bbox_t& b : boxes) result.push_back(b.track_id);
  return result;
}

class DetectorTrackIdTest : public ::testing::Test {
 protected:
  DetectorTrackIdTest() : detector(std::make_unique<testing::ScriptedDetectorBackend>()) {}
  // The call the object pipeline makes: remember the frame, five frames, 40 pixels.
  std::vector<unsigned int> frame(std::vector<bbox_t> boxes) {
    return ids(detector.tracking_id(std::move(boxes), true, 5, 40));
  }
  Detector detector;
};

using U = std::vector<unsigned int>;

TEST_F(DetectorTrackIdTest, MovingBoxKeepsItsIdAndNewBoxesGetTheNextIds) {
  EXPECT_EQ(frame({at(100, 100)}), U{1});
  for (unsigned int step = 1; step <= 10; ++step) {
    // 30 pixels a frame, below the limit of 40.
    EXPECT_EQ(frame({at(100 + 30 * step, 100)}), U{1}) << "step " << step;
  }
  EXPECT_EQ(frame({at(430, 100), at(600, 500)}), (U{1, 2}));
  EXPECT_EQ(frame({at(610, 520), at(440, 110)}), (U{2, 1}));  // order of the boxes kept
}

TEST_F(DetectorTrackIdTest, JumpOfMaxDistOrMoreGivesANewId) {
  EXPECT_EQ(frame({at(100, 100)}), U{1});
  EXPECT_EQ(frame({at(100, 139)}), U{1});  // 39 pixels
  EXPECT_EQ(frame({at(124, 171)}), U{2});  // (24, 32) from the last box: 40, not below 40
  // Back where id 1 was: the last frame has nothing within reach, the one before has id 1.
  EXPECT_EQ(frame({at(100, 139)}), U{1});
}

TEST_F(DetectorTrackIdTest, DistanceIsMeasuredBetweenCentres) {
  EXPECT_EQ(frame({make_box(100, 100, 20, 20, 2)}), U{1});
  // Same top-left corner, but 100 pixels wider: the centre moved by 50.
  EXPECT_EQ(frame({make_box(100, 100, 120, 20, 2)}), U{2});
  // Another corner and size around the same centre (160, 110) keeps that id.
  EXPECT_EQ(frame({make_box(140, 100, 40, 20, 2)}), U{2});
}

TEST_F(DetectorTrackIdTest, IdsFollowTheClass) {
  EXPECT_EQ(frame({at(100, 100, 2), at(100, 100, 0)}), (U{1, 2}));
  EXPECT_EQ(frame({at(105, 100, 0), at(105, 100, 2)}), (U{2, 1}));
  EXPECT_EQ(frame({at(105, 100, 7)}), U{3});  // another class at the same spot
}

TEST_F(DetectorTrackIdTest, TwoBoxesOfOneFrameNeverShareAnId) {
  EXPECT_EQ(frame({at(100, 100)}), U{1});
  // Both within reach of id 1: the nearer takes it, the other is new.
  EXPECT_EQ(frame({at(112, 100), at(95, 100)}), (U{2, 1}));
  // Now 1 and 2 sit at 95 and 112; a single box between them takes the nearer one's id.
  EXPECT_EQ(frame({at(108, 100)}), U{2});
}

TEST_F(DetectorTrackIdTest, MostRecentFrameWithAMatchWins) {
  EXPECT_EQ(frame({at(100, 100)}), U{1});
  EXPECT_EQ(frame({at(150, 100)}), U{2});  // 50 away: new
  // 15 from id 1 (two frames back), 35 from id 2 (last frame): the last frame decides.
  EXPECT_EQ(frame({at(115, 100)}), U{2});
}

TEST_F(DetectorTrackIdTest, OlderFrameServesWhenTheRecentOnesHaveNoMatch) {
  EXPECT_EQ(frame({at(100, 100), at(400, 300)}), (U{1, 2}));
  EXPECT_EQ(frame({at(400, 305)}), U{2});  // id 1 not seen this frame
  EXPECT_EQ(frame({}), U{});
  EXPECT_EQ(frame({at(110, 100), at(400, 310)}), (U{1, 2}));
}

TEST_F(DetectorTrackIdTest, HistoryCoversTheLastFramesStoryFrames) {
  EXPECT_EQ(frame({at(100, 100)}), U{1});
  for (int i = 0; i < 4; ++i) frame({});
  EXPECT_EQ(frame({at(100, 100)}), U{1});  // five frames back: still in the history
  for (int i = 0; i < 5; ++i) frame({});
  EXPECT_EQ(frame({at(100, 100)}), U{2});  // six frames back: forgotten
  // A shorter story forgets sooner.
  EXPECT_EQ(ids(detector.tracking_id({at(300, 300)}, true, 2, 40)), U{3});
  detector.tracking_id({}, true, 2, 40);
  EXPECT_EQ(ids(detector.tracking_id({at(300, 300)}, true, 2, 40)), U{3});
  detector.tracking_id({}, true, 2, 40);
  detector.tracking_id({}, true, 2, 40);
  EXPECT_EQ(ids(detector.tracking_id({at(300, 300)}, true, 2, 40)), U{4});
}

TEST_F(DetectorTrackIdTest, WithoutChangeHistoryTheFrameIsNotRemembered) {
  EXPECT_EQ(frame({at(100, 100)}), U{1});
  EXPECT_EQ(ids(detector.tracking_id({at(105, 100), at(500, 500)}, false, 5, 40)), (U{1, 2}));
  // The box at (500, 500) was not remembered: it is new again, with a fresh id.
  EXPECT_EQ(frame({at(500, 500), at(108, 100)}), (U{3, 1}));
}

TEST_F(DetectorTrackIdTest, OtherFieldsAreKeptAndOldIdsReplaced) {
  bbox_t box = make_box(10, 20, 30, 40, 5, 0.75f, 99);
  box.serial = 17;
  box.extra[1] = 2.5f;
  const std::vector<bbox_t> out = detector.tracking_id({box}, true, 5, 40);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].track_id, 1u);
  EXPECT_EQ(out[0].x, 10u);
  EXPECT_EQ(out[0].height, 40u);
  EXPECT_FLOAT_EQ(out[0].score, 0.75f);
  EXPECT_EQ(out[0].class_id, 5u);
  EXPECT_EQ(out[0].serial, 17u);
  EXPECT_FLOAT_EQ(out[0].extra[1], 2.5f);
}

TEST_F(DetectorTrackIdTest, EachDetectorCountsItsOwnIds) {
  Detector other(std::make_unique<testing::ScriptedDetectorBackend>());
  EXPECT_EQ(frame({at(100, 100), at(300, 300)}), (U{1, 2}));
  EXPECT_EQ(ids(other.tracking_id({at(100, 100)}, true, 5, 40)), U{1});
  EXPECT_EQ(frame({at(100, 100)}), U{1});
}

TEST(TrackIdsTest, EmptyWindowLooksAtNothing) {
  TrackHistory history;
  unsigned int next = 1;
  remember_frame(history, {at(100, 100)}, 0);
  EXPECT_TRUE(history.empty());
  history.push_back({make_box(90, 90, 20, 20, 2, 0.9f, 7)});
  EXPECT_EQ(ids(assign_track_ids({at(100, 100)}, history, 0, 40.0, next)), U{1});
  EXPECT_EQ(ids(assign_track_ids({at(100, 100)}, history, 1, 40.0, next)), U{7});
  EXPECT_EQ(next, 2u);
  // A zero or negative distance matches nothing.
  EXPECT_EQ(ids(assign_track_ids({at(100, 100)}, history, 1, 0.0, next)), U{2});
}

}  // namespace
}  // namespace framelens
