// Track bookkeeping: start, end on the timeout or the end of the source, best sighting.
#include <gtest/gtest.h>

#include "events/track_book.h"

namespace framelens::app {
namespace {

FrameMoment at(long long frame, double time_ms) {
  return FrameMoment{frame, time_ms, 1.7e12 + time_ms};
}

Sighting person(std::uint32_t id, double score, int x = 0) {
  return Sighting{TrackKey{TrackKind::object, 0, id}, score, cv::Rect(x, 0, 10, 10)};
}

TEST(TrackBook, FollowsATrackFromStartToTimeout) {
  TrackBook book(2000.0);
  // frame: sightings. Person 1 from frame 0 to 4 (time 100 ms per frame), best at frame 2,
  // then gone; it ends on the first frame more than 2 s after its last sighting.
  auto update = book.observe(at(0, 0), {person(1, 0.5)});
  ASSERT_EQ(update.started.size(), 1u);
  EXPECT_EQ(update.started[0].first.frame, 0);
  for (int frame = 1; frame <= 4; ++frame) {
    update = book.observe(at(frame, frame * 100.0), {person(1, frame == 2 ? 0.9 : 0.6, frame)});
    EXPECT_TRUE(update.started.empty());
    EXPECT_TRUE(update.ended.empty());
  }
  update = book.observe(at(24, 2400.0), {});  // exactly the timeout: not yet
  EXPECT_TRUE(update.ended.empty());
  update = book.observe(at(25, 2500.0), {});
  ASSERT_EQ(update.ended.size(), 1u);
  const TrackRecord& record = update.ended[0];
  EXPECT_EQ(record.first.frame, 0);
  EXPECT_EQ(record.last.frame, 4);
  EXPECT_EQ(record.last.time_ms, 400.0);
  EXPECT_EQ(record.last.wall_ms, 1.7e12 + 400.0);
  EXPECT_EQ(record.frames_seen, 5);
  EXPECT_EQ(record.best_score, 0.9);
  EXPECT_EQ(record.best_frame, 2);
  EXPECT_EQ(record.best_box.x, 2);
  EXPECT_EQ(book.open_tracks(), 0u);
}

TEST(TrackBook, KeysTellTracksApartAndAReturnAfterTheTimeoutIsANewTrack) {
  TrackBook book(500.0);
  const Sighting face{TrackKey{TrackKind::face, 0, 1}, 0.3, cv::Rect()};
  const Sighting car{TrackKey{TrackKind::object, 2, 1}, 0.7, cv::Rect()};
  auto update = book.observe(at(0, 0), {person(1, 0.5), face, car});
  EXPECT_EQ(update.started.size(), 3u) << "same id, other class or kind: other tracks";
  update = book.observe(at(1, 100), {person(1, 0.5), person(1, 0.8)});
  EXPECT_TRUE(update.started.empty());
  update = book.observe(at(10, 1000), {person(1, 0.4)});
  EXPECT_EQ(update.ended.size(), 3u) << "all three were last seen more than 0.5 s ago";
  ASSERT_EQ(update.started.size(), 1u);
  EXPECT_EQ(update.started[0].first.frame, 10);
  const auto rest = book.finish();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].frames_seen, 1);
  EXPECT_EQ(rest[0].best_score, 0.4);
  // The frame with the repeated key counted once, with its best score.
  for (const TrackRecord& ended : update.ended) {
    if (ended.key == person(1, 0).key) {
      EXPECT_EQ(ended.frames_seen, 2);
      EXPECT_EQ(ended.best_score, 0.8);
    }
  }
  EXPECT_TRUE(book.finish().empty());
}

TEST(TrackBook, EqualScoresKeepTheFirst) {
  TrackBook book(1000.0);
  book.observe(at(0, 0), {person(3, 0.5, 1)});
  book.observe(at(1, 10), {person(3, 0.5, 2)});
  const auto ended = book.finish();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].best_frame, 0);
  EXPECT_EQ(ended[0].best_box.x, 1);
}

}  // namespace
}  // namespace framelens::app
