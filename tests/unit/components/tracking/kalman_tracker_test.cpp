/*
 * Drives KalmanTracker through scripted sequences of calls under a hand-moved clock, then checks
 * CentreMatcher and set_box_from_estimate directly. Fixture tests build a tracker with make(),
 * which reads the fixture's clock. They feed it through call(), which steps the clock first, or
 * advance the clock and call track() themselves where the exact age of a track matters. The serial
 * of a returned box shows which input was matched last, and its track_id shows which track
 * returned it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "components/tracking/kalman_tracker.h"
#include "components/tracking/track_bookkeeping.h"

namespace framelens {
namespace {

using std::chrono::milliseconds;

// The serial and track id of each returned box, in the order returned.
using SerialsAndIds = std::vector<std::pair<unsigned, unsigned>>;
SerialsAndIds serials_and_ids(const std::vector<bbox_t>& boxes) {
  SerialsAndIds out;
  for (const bbox_t& b : boxes) out.emplace_back(b.serial, b.track_id);
  return out;
}

// A clock the test moves by hand.
struct FakeClock {
  KalmanTracker::Clock::time_point now{};
  KalmanTracker::ClockSource source() {
    // The lambda holds a pointer to this clock, so later advances reach the tracker, and the clock
    // must stay in place and outlive it. Trackers are locals of the test bodies and the clock is a
    // fixture member, which gives that order.
    return [this] { return now; };
  }
  void advance(milliseconds step) { now += step; }
};

bbox_t face(unsigned x, unsigned y, unsigned serial, unsigned class_id = 0, unsigned w = 60,
            unsigned h = 80) {
  bbox_t b;
  b.x = x;
  b.y = y;
  b.width = w;
  b.height = h;
  b.score = 0.97f;
  b.class_id = class_id;
  b.serial = serial;
  // Ties the payload to the serial (1 gives 0.25, 2 gives 0.5), so a test can tell whose extra
  // values came back. Quarters are exact in float, which allows EXPECT_EQ.
  b.extra[0] = 0.25f * static_cast<float>(serial);
  return b;
}

class KalmanTrackerTest : public ::testing::Test {
 protected:
  // The default bound of 10000 lies far outside the faces used, so clipping plays no part unless a
  // test passes a smaller one.
  KalmanTracker make(int max_tracks = 1000, int count_threshold = 3, int max_width = 10000,
                     int max_height = 10000) {
    return KalmanTracker(max_tracks, count_threshold, 40.0f, max_width, max_height, clock.source());
  }
  // One call per 40 ms, as at 25 frames per second.
  std::vector<bbox_t> call(KalmanTracker& tracker, std::vector<bbox_t> boxes) {
    // The step comes before the tracking, so the first call happens at 40 ms and the second at 80
    // ms.
    clock.advance(milliseconds(40));
    return tracker.track(std::move(boxes));
  }

  FakeClock clock;
};

TEST_F(KalmanTrackerTest, FaceIsReturnedFromItsSecondCall) {
  KalmanTracker tracker = make();
  // A face seen once opens a track but is held back; the second match releases it.
  EXPECT_TRUE(call(tracker, {face(100, 100, 0)}).empty());
  const std::vector<bbox_t> second = call(tracker, {face(100, 100, 1)});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].track_id, 1u);
  EXPECT_EQ(second[0].serial, 1u);  // the box matched in this call
  EXPECT_EQ(second[0].x, 100u);
  EXPECT_EQ(second[0].y, 100u);
  EXPECT_EQ(second[0].width, 60u);
  EXPECT_EQ(second[0].height, 80u);
  EXPECT_EQ(second[0].score, 0.97f);
  EXPECT_EQ(second[0].extra[0], 0.25f);

  const std::vector<bbox_t> third = call(tracker, {face(103, 98, 2)});
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].track_id, 1u);
  EXPECT_EQ(third[0].serial, 2u);
  EXPECT_EQ(third[0].extra[0], 0.5f);
  // The position is a filtered estimate, hence the tolerance. The casts keep a small negative
  // difference from wrapping in unsigned arithmetic.
  EXPECT_LE(std::abs(static_cast<int>(third[0].x) - 103), 3);
  EXPECT_LE(std::abs(static_cast<int>(third[0].y) - 98), 3);
}

TEST_F(KalmanTrackerTest, SecondObjectGetsTheNextId) {
  KalmanTracker tracker = make();
  call(tracker, {face(100, 100, 0)});
  ASSERT_EQ(call(tracker, {face(100, 100, 1), face(400, 300, 2)}).size(), 1u);
  // Slot order: the first face opened the first slot.
  EXPECT_EQ(serials_and_ids(call(tracker, {face(400, 300, 4), face(101, 100, 3)})),
            (SerialsAndIds{{3, 1}, {4, 2}}));
}

// An id is given when a track is first returned, not when its slot opens. The face in slot 1 is
// returned first and takes id 1; the one in slot 0 gets id 2 later, yet comes first in the output.
TEST_F(KalmanTrackerTest, IdsFollowFirstReturnWhileOrderFollowsSlots) {
  KalmanTracker tracker = make();
  call(tracker, {face(100, 100, 0), face(400, 300, 1)});  // slots 0 and 1
  // The first face, missed and young, is held back.
  EXPECT_EQ(serials_and_ids(call(tracker, {face(400, 300, 2)})), (SerialsAndIds{{2, 1}}));
  EXPECT_EQ(serials_and_ids(call(tracker, {face(400, 300, 4), face(100, 100, 3)})),
            (SerialsAndIds{{3, 2}, {4, 1}}));
}

TEST_F(KalmanTrackerTest, TrackExpiresHalfASecondAfterItsLastMatch) {
  KalmanTracker tracker = make();
  tracker.track({face(100, 100, 0)});
  clock.advance(milliseconds(499));
  ASSERT_EQ(tracker.track({face(100, 100, 1)}).size(), 1u);  // still live: matched
  // The last match was at 499 ms, so the track is exactly 500 ms old at 999 ms: the limit itself
  // already counts as expired.
  clock.advance(milliseconds(500));
  EXPECT_TRUE(tracker.track({face(100, 100, 2)}).empty());  // expired: a new track opens
  clock.advance(milliseconds(40));
  const std::vector<bbox_t> out = tracker.track({face(100, 100, 3)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].track_id, 2u);
  EXPECT_EQ(out[0].serial, 3u);
}

TEST_F(KalmanTrackerTest, EstablishedTrackCoastsUntilItExpires) {
  KalmanTracker tracker = make();
  for (unsigned serial = 0; serial < 3; ++serial) call(tracker, {face(100, 100, serial)});
  // Matched three times: unmatched calls still return it, with the box last matched to it.
  for (int i = 0; i < 11; ++i) {
    // Eleven empty calls reach 440 ms after the last match, still inside the half second.
    const std::vector<bbox_t> out = call(tracker, {});
    ASSERT_EQ(out.size(), 1u) << i;
    EXPECT_EQ(out[0].serial, 2u);
    EXPECT_EQ(out[0].track_id, 1u);
    EXPECT_EQ(out[0].x, 100u);
  }
  clock.advance(milliseconds(60));  // 500 ms since the last match
  EXPECT_TRUE(tracker.track({}).empty());
  EXPECT_TRUE(call(tracker, {face(100, 100, 9)}).empty());  // the track is gone
}

TEST_F(KalmanTrackerTest, ReturnsAgainWhenMatchedAfterAMiss) {
  KalmanTracker tracker = make();
  call(tracker, {face(100, 100, 0)});
  ASSERT_EQ(call(tracker, {face(100, 100, 1)}).size(), 1u);
  EXPECT_TRUE(call(tracker, {}).empty());  // two matches, below the count threshold
  const std::vector<bbox_t> out = call(tracker, {face(102, 101, 2)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].track_id, 1u);
  EXPECT_EQ(out[0].serial, 2u);
}

TEST_F(KalmanTrackerTest, CountThresholdOneLetsEveryTrackCoast) {
  KalmanTracker tracker = make(1000, 1);
  EXPECT_TRUE(call(tracker, {face(100, 100, 0)}).empty());
  // The opening call returns nothing even at a threshold of one; the first return, and with it the
  // id, comes from this unmatched call.
  const std::vector<bbox_t> out = call(tracker, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].serial, 0u);
  EXPECT_EQ(out[0].track_id, 1u);
}

TEST_F(KalmanTrackerTest, ClassesNeverShareATrack) {
  KalmanTracker tracker = make();
  EXPECT_TRUE(call(tracker, {face(100, 100, 0, 0)}).empty());
  EXPECT_TRUE(call(tracker, {face(100, 100, 1, 1)}).empty());  // opens its own track
  const std::vector<bbox_t> out = call(tracker, {face(100, 100, 2, 1), face(100, 100, 3, 0)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].class_id, 0u);
  EXPECT_EQ(out[0].serial, 3u);
  EXPECT_EQ(out[1].class_id, 1u);
  EXPECT_EQ(out[1].serial, 2u);
  EXPECT_NE(out[0].track_id, out[1].track_id);
}

TEST_F(KalmanTrackerTest, MatchesOnlyWithinTheDistance) {
  KalmanTracker tracker = make();
  call(tracker, {face(100, 100, 0)});
  EXPECT_TRUE(call(tracker, {face(141, 100, 1)}).empty());             // 41 px away: a new track
  // From the first track this box is (41, 30) away, about 51 px, so only the second can take it.
  // The first is missed and young, which leaves one result.
  const std::vector<bbox_t> out = call(tracker, {face(141, 130, 2)});  // 30 px from the second
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].serial, 2u);
}

TEST_F(KalmanTrackerTest, NearestBoxWinsAndTheOtherOpensATrack) {
  KalmanTracker tracker = make();
  call(tracker, {face(100, 100, 0)});
  // The boxes are 20 and 5 px from the track, both within 40, so distance decides and not input
  // order.
  EXPECT_EQ(call(tracker, {face(120, 100, 1), face(105, 100, 2)}).size(), 1u);
  const std::vector<bbox_t> out = call(tracker, {face(120, 100, 3), face(105, 100, 4)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].serial, 4u);  // the first track kept the nearer face
  EXPECT_EQ(out[1].serial, 3u);
}

TEST_F(KalmanTrackerTest, FollowsAMovingFace) {
  KalmanTracker tracker = make();
  unsigned x = 100;
  call(tracker, {face(x, 200, 0)});
  for (unsigned serial = 1; serial < 15; ++serial) {
    x += 12;
    const std::vector<bbox_t> out = call(tracker, {face(x, 200, serial)});
    ASSERT_EQ(out.size(), 1u) << serial;
    EXPECT_EQ(out[0].track_id, 1u);
    EXPECT_EQ(out[0].serial, serial);
    // The filter needs a few calls to learn the speed of 12 px per call, so the position is
    // checked only from serial 6 on.
    if (serial > 5) {
      EXPECT_LE(std::abs(static_cast<int>(out[0].x) - static_cast<int>(x)), 3);
    }
  }
}

TEST_F(KalmanTrackerTest, MaxTracksIsRespected) {
  KalmanTracker tracker = make(2);
  call(tracker, {face(100, 100, 0), face(300, 100, 1), face(500, 100, 2)});
  const std::vector<bbox_t> out =
      call(tracker, {face(100, 100, 3), face(300, 100, 4), face(500, 100, 5)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].serial, 3u);
  EXPECT_EQ(out[1].serial, 4u);
  // The first track misses from here on; once it expires its slot takes the next new face.
  ASSERT_EQ(call(tracker, {face(300, 100, 6), face(500, 100, 7)}).size(), 1u);
  clock.advance(milliseconds(460));  // 500 ms after the first track's last match
  // The face at 500 opens a track in the freed slot and is held back, so only the one at 300 is
  // returned. Its last match is 460 ms old, so it is still live.
  ASSERT_EQ(tracker.track({face(300, 100, 8), face(500, 100, 9)}).size(), 1u);
  const std::vector<bbox_t> later = call(tracker, {face(300, 100, 10), face(500, 100, 11)});
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].serial, 11u);  // slot 0, reused
  // The slot is reused but the id is not: ids 1 and 2 were already given out.
  EXPECT_EQ(later[0].track_id, 3u);
  EXPECT_EQ(later[1].serial, 10u);
  EXPECT_EQ(later[1].track_id, 2u);
}

TEST_F(KalmanTrackerTest, EstimateStaysWithinTheBound) {
  KalmanTracker tracker = make(1000, 3, 200, 150);
  call(tracker, {face(170, 100, 0)});  // reaches past the bound on both axes
  // Unclipped, the box would end at 230 by 180; the cut leaves 30 by 50 with the top-left corner
  // unmoved.
  std::vector<bbox_t> out = call(tracker, {face(170, 100, 1)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].x, 170u);
  EXPECT_EQ(out[0].x + out[0].width, 200u);
  EXPECT_EQ(out[0].y + out[0].height, 150u);

  // A face sliding off the left edge coasts further left: clipped at 0, never wrapped.
  KalmanTracker edge = make();
  unsigned x = 60;
  call(edge, {face(x, 100, 0)});
  // Five steps of 12 bring x from 60 to exactly 0, so the unsigned input itself never wraps.
  for (unsigned serial = 1; serial < 6; ++serial) call(edge, {face(x -= 12, 100, serial)});
  for (int i = 0; i < 10; ++i) {
    out = call(edge, {});
    ASSERT_EQ(out.size(), 1u);
    // A negative edge converted to unsigned would show up as a huge x.
    EXPECT_LT(out[0].x, 100u);
    EXPECT_LE(out[0].width, 60u);
  }
  EXPECT_EQ(out[0].x, 0u);
}

TEST_F(KalmanTrackerTest, EmptyCallsStillExpireTracks) {
  KalmanTracker tracker = make();
  call(tracker, {face(100, 100, 0)});
  clock.advance(milliseconds(600));
  EXPECT_TRUE(tracker.track({}).empty());
  // A surviving track would be matched a second time here and returned; an empty result means a
  // new one opened.
  EXPECT_TRUE(call(tracker, {face(100, 100, 1)}).empty());
}

TEST(CentreMatcherTest, GreedyClosestFirstWithinClass) {
  CentreMatcher matcher;
  std::vector<int> track_of_box;
  const std::vector<MatchItem> tracks{{{0, 0}, 0}, {{10, 0}, 0}, {{0, 0}, 1}};
  const std::vector<MatchItem> boxes{{{6, 0}, 0}, {{9, 0}, 0}, {{1, 0}, 1}, {{100, 0}, 0}};
  matcher.match(boxes, tracks, 40.0f, track_of_box);
  // Results are indexed by box. Box 1 takes track 1 at distance 1 before box 0 can at 4, so box 0
  // falls back to track 0 at 6. Box 3 is 90 from its nearest track and gets -1.
  EXPECT_EQ(track_of_box, (std::vector<int>{0, 1, 2, -1}));
  matcher.match(boxes, tracks, 5.0f, track_of_box);
  // With a limit of 5, the fallback at distance 6 is out of reach and box 0 stays unmatched.
  EXPECT_EQ(track_of_box, (std::vector<int>{-1, 1, 2, -1}));
  matcher.match({}, tracks, 40.0f, track_of_box);
  EXPECT_TRUE(track_of_box.empty());
}

TEST(TrackBookkeepingTest, EstimateIsClippedAndNonNegative) {
  bbox_t b;
  b.serial = 5;
  // The estimate is a centre and a size: 50 and 20 give x from 40 to 60. Fields outside the
  // geometry, such as the serial, are kept.
  set_box_from_estimate(b, 50.0f, 40.0f, 20.0f, 10.0f, 100, 100);
  EXPECT_EQ(b.x, 40u);
  EXPECT_EQ(b.y, 35u);
  EXPECT_EQ(b.width, 20u);
  EXPECT_EQ(b.height, 10u);
  EXPECT_EQ(b.serial, 5u);
  // Each edge is clipped on its own: x spans -15 to 5 and keeps 5, y spans 85 to 105 and keeps 15.
  set_box_from_estimate(b, -5.0f, 95.0f, 20.0f, 20.0f, 100, 100);
  EXPECT_EQ(b.x, 0u);
  EXPECT_EQ(b.width, 5u);
  EXPECT_EQ(b.y, 85u);
  EXPECT_EQ(b.height, 15u);
  // A negative width counts as zero. The huge height has to be clamped while still a float, since
  // converting an out-of-range float to an integer is undefined.
  set_box_from_estimate(b, 50.0f, 50.0f, -3.0f, 1e30f, 100, 100);
  EXPECT_EQ(b.width, 0u);
  EXPECT_EQ(b.y, 0u);
  EXPECT_EQ(b.height, 100u);
  // Wholly outside, both edges of an axis clamp to the same bound, giving an empty box at 100 or
  // 0.
  set_box_from_estimate(b, 500.0f, -500.0f, 10.0f, 10.0f, 100, 100);
  EXPECT_EQ(b.x, 100u);
  EXPECT_EQ(b.width, 0u);
  EXPECT_EQ(b.y, 0u);
  EXPECT_EQ(b.height, 0u);
}

}  // namespace
}  // namespace framelens
