// From frame results to events: track starts and ends, the best face each face track keeps,
// and zone changes with the zones' views on the frames.
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "events/camera_events.h"

namespace framelens::app {
namespace {

// Feeds hand-made frame results to CameraEvents and checks the events that come back. faces_frame
// builds a result whose pictures are marked with frame and track, and moment gives it a time;
// on_frame then returns the starts, ends and zone changes of that frame. Tracks still open are
// closed by finish, so a caller has to collect its events as well. For zones, on_frame also writes
// the zones' views into the result it is given.
FrameResult faces_frame(long long frame, std::vector<std::pair<int, double>> faces) {
  FrameResult result;
  result.camera = 3;
  result.frame = frame;
  result.width = 100;
  result.height = 100;
  std::vector<FaceResult> list;
  for (const auto& [track, quality] : faces) {
    FaceResult face;
    face.track_id = track;
    face.quality = quality;
    face.jpeg = {static_cast<unsigned char>(frame), static_cast<unsigned char>(track)};
    list.push_back(face);
  }
  result.faces = list;
  return result;
}

FrameMoment moment(long long frame) {
  // Frames are 100 ms apart, so frame 5 is at 500 ms.
  return FrameMoment{frame, 100.0 * frame, 0.0};
}

TEST(CameraEvents, EachFaceTrackEndsWithItsBestSnapshot) {
  EventSettings settings;
  // Tracks 5 and 6 are last seen at 200 ms. At frame 4 the gap is 200 ms, at frame 5 it is 300 ms
  // and past the limit, so both have ended before track 5 returns in frame 6.
  settings.track_timeout_ms = 250.0;
  CameraEvents events(3, settings);
  // frame: (track, quality) ...; track 5 is best at frame 1, track 6 equally good twice (the
  // first is kept); track 5 comes back after the timeout as a new track.
  const std::vector<std::vector<std::pair<int, double>>> script = {
      {{5, 0.2}}, {{5, 0.6}, {6, 0.4}}, {{5, 0.5}, {6, 0.4}}, {}, {}, {}, {{5, 0.1}}};
  std::vector<Event> all;
  for (std::size_t i = 0; i < script.size(); ++i) {
    FrameResult result = faces_frame(static_cast<long long>(i), script[i]);
    for (Event& event : events.on_frame(result, moment(static_cast<long long>(i)))) {
      all.push_back(std::move(event));
    }
  }
  // The second track 5 appears in the last frame and can end here alone.
  for (Event& event : events.finish()) all.push_back(std::move(event));

  std::vector<TrackEnded> ended;
  int started = 0;
  for (const Event& event : all) {
    if (std::holds_alternative<TrackStarted>(event)) ++started;
    if (const auto* end = std::get_if<TrackEnded>(&event)) ended.push_back(*end);
  }
  EXPECT_EQ(started, 3);
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(ended[0].track.key.id, 5u);
  ASSERT_TRUE(ended[0].best);
  EXPECT_EQ(ended[0].best->frame, 1);
  // The bytes are those of frame 1 and track 5, so the picture kept is the one from the best frame
  // and not the latest.
  EXPECT_EQ(ended[0].best->jpeg, (std::vector<unsigned char>{1, 5}));
  EXPECT_EQ(ended[0].best->file, "best/camera3_face5.jpg");
  EXPECT_EQ(ended[0].track.best_score, 0.6);
  EXPECT_EQ(ended[1].track.key.id, 6u);
  EXPECT_EQ(ended[1].best->frame, 1);
  EXPECT_EQ(ended[2].track.key.id, 5u);
  EXPECT_EQ(ended[2].best->frame, 6);
  // The id is used a second time, so the name gets a suffix and the first track's picture is not
  // overwritten.
  EXPECT_EQ(ended[2].best->file, "best/camera3_face5_2.jpg");

  EventSettings no_pictures;
  no_pictures.write_best_faces = false;
  CameraEvents without(3, no_pictures);
  FrameResult one = faces_frame(0, {{1, 0.3}});
  without.on_frame(one, moment(0));
  const auto last = without.finish();
  ASSERT_EQ(last.size(), 1u);
  const auto& end = std::get<TrackEnded>(last[0]);
  ASSERT_TRUE(end.best);
  // With pictures switched off the best face is still reported, but without a file name.
  EXPECT_TRUE(end.best->file.empty());
}

TEST(CameraEvents, ZonesSeeOnlyVehiclesAndFillTheFrameViews) {
  EventSettings settings;
  // Without a hold a change is reported in the frame where it happens, so two frames are enough
  // here.
  settings.zone_hold_ms = 0.0;
  // The corners are fractions of the frame: 0.5 and 0.5 become 100 and 50 in a frame of 200 x 100.
  settings.zones = {ZoneSpec{"P", {{0, 0}, {0.5, 0}, {0.5, 0.5}, {0, 0.5}}, true}};
  CameraEvents events(2, settings);
  FrameResult result;
  result.width = 200;
  result.height = 100;
  // The box lies inside the zone, yet an object of kind 3 does not take it. The same box with kind
  // 0 does, further down.
  result.vehicles = std::vector<VehicleResult>{{cv::Rect(10, 10, 20, 20), 3}};
  auto changes = events.on_frame(result, moment(0));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(std::get<ZoneChanged>(changes[0]).change.to, ZoneState::free);
  ASSERT_TRUE(result.zones);
  EXPECT_EQ((*result.zones)[0].polygon[2], cv::Point2d(100, 50));
  result.vehicles = std::vector<VehicleResult>{{cv::Rect(10, 10, 20, 20), 0}};
  changes = events.on_frame(result, moment(1));
  ASSERT_EQ(changes.size(), 1u);
  const auto& change = std::get<ZoneChanged>(changes[0]);
  EXPECT_EQ(change.zone, "P");
  EXPECT_EQ(change.camera, 2);
  EXPECT_EQ(change.change.to, ZoneState::occupied);
  EXPECT_EQ((*result.zones)[0].state, ZoneState::occupied);
  ASSERT_EQ(events.zone_reports().size(), 1u);
  // Two events were reported, but the step from unknown to free is not counted as a change, so one
  // remains.
  EXPECT_EQ(events.zone_reports()[0].ledger.changes(), 1);
}

}  // namespace
}  // namespace framelens::app
