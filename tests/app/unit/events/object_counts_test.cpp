// A camera's object zones and lines over scripted tracks: the events and counts each frame
// leaves, as tables.
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events/object_counts.h"

namespace framelens::app {
namespace {

// A 200 x 100 frame: zone "left" is x < 100 for persons only, line "mid" is x = 100 with "in"
// to the right, for every class.
CameraObjectZones definitions() {
  return parse_object_zones(R"({"1": {
      "zones": [{"name": "left", "polygon": [[0, 0], [100, 0], [100, 100], [0, 100]],
                 "classes": ["person"]}],
      "lines": [{"name": "mid", "points": [[100, 10], [100, 90]], "in": [150, 50],
                 "margin": 4}]}})")
      .at("1");
}

struct Seen {
  std::uint32_t class_id;
  std::uint32_t track;
  int x;  // the anchor's x; its y is 50 unless given
  int y = 50;
};

FrameResult frame_of(long long number, const std::vector<Seen>& seen) {
  FrameResult result;
  result.camera = 1;
  result.frame = number;
  result.width = 200;
  result.height = 100;
  result.objects.emplace();
  for (const Seen& s : seen) {
    ObjectResult object;
    object.box = cv::Rect(s.x - 5, s.y - 20, 10, 20);  // bottom centre at (x, y)
    object.class_id = s.class_id;
    object.track = s.track;
    object.confidence_permille = 900;
    result.objects->push_back(object);
  }
  return result;
}

std::string describe(const Event& event) {
  if (const auto* passage = std::get_if<ZonePassage>(&event)) {
    return std::string(passage->entered ? "enter " : "exit ") + passage->zone + " " +
           std::to_string(passage->track.class_id) + "/" + std::to_string(passage->track.id) +
           (passage->track_ended ? " ended" : "");
  }
  if (const auto* crossed = std::get_if<LineCrossed>(&event)) {
    return std::string("cross ") + crossed->line + " " + cross_direction_name(crossed->direction) +
           " " + std::to_string(crossed->track.class_id) + "/" + std::to_string(crossed->track.id);
  }
  return "other";
}

TEST(ObjectCounts, ScriptedTracksTable) {
  struct Step {
    std::vector<Seen> seen;
    std::vector<std::uint32_t> ended;  // person tracks the track book ended before this frame
    std::vector<std::string> events;
    std::size_t left_count;
    long long in, out;
  };
  const std::vector<Step> steps = {
      {{{0, 1, 50}, {2, 5, 150}}, {}, {"enter left 0/1"}, 1, 0, 0},  // a person in, a car right
      {{{0, 1, 150}, {2, 5, 50}},                                    // they swap sides
       {},
       {"exit left 0/1", "cross mid in 0/1", "cross mid out 2/5"},
       0,
       1,
       1},                                                                   // the car is no person
      {{{0, 1, 50}}, {}, {"enter left 0/1", "cross mid out 0/1"}, 1, 1, 2},  // re-entering
      {{{0, 1, 98}}, {}, {}, 1, 1, 2},                                       // on the line: jitter
      {{{0, 1, 102}}, {}, {"exit left 0/1"}, 0, 1, 2},                       // within the margin
      {{{0, 1, 97}}, {}, {"enter left 0/1"}, 1, 1, 2},                       // and back
      {{{0, 2, 150, 95}}, {}, {}, 1, 1, 2},                                  // below the segment
      {{{0, 2, 50, 95}}, {}, {"enter left 0/2"}, 2, 1, 2},                   // passes under its end
      {{}, {}, {}, 2, 1, 2},                                                 // missed frame: stays
      {{}, {1}, {"exit left 0/1 ended"}, 1, 1, 2},                           // ends inside: leaves
      {{{0, 1, 150}}, {}, {}, 1, 1, 2},  // the same id again is a new track, first seen right
  };
  ObjectCounts counts(1, definitions());
  long long number = 0;
  for (const Step& step : steps) {
    std::vector<Event> events;
    std::vector<TrackRecord> ended;
    for (const std::uint32_t id : step.ended) {
      TrackRecord record;
      record.key = TrackKey{TrackKind::object, 0, id};
      ended.push_back(record);
    }
    counts.tracks_ended(ended, events);
    FrameResult result = frame_of(number, step.seen);
    FrameMoment moment;
    moment.frame = number;
    counts.on_frame(result, moment, events);
    std::vector<std::string> described;
    for (const Event& event : events) described.push_back(describe(event));
    EXPECT_EQ(described, step.events) << "frame " << number;
    ASSERT_TRUE(result.object_zones && result.lines);
    EXPECT_EQ(result.object_zones->at(0).count, step.left_count) << "frame " << number;
    EXPECT_EQ(result.lines->at(0).in, step.in) << "frame " << number;
    EXPECT_EQ(result.lines->at(0).out, step.out) << "frame " << number;
    ++number;
  }
  const std::vector<ObjectZoneReport> zones = counts.zone_reports();
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].entries, 4);
  EXPECT_EQ(zones[0].exits, 3);
  EXPECT_EQ(zones[0].peak, 2u);
  EXPECT_EQ(zones[0].inside_at_end, 1u);
  const std::vector<LineReport> lines = counts.line_reports();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].in, 1);
  EXPECT_EQ(lines[0].out, 2);
}

TEST(ObjectCounts, AZoneMarginKeepsJitterOnItsEdgeFromCounting) {
  CameraObjectZones zones = parse_object_zones(R"({"1": {"zones": [{"name": "left",
      "polygon": [[0, 0], [100, 0], [100, 100], [0, 100]], "margin": 5}]}})")
                                .at("1");
  ObjectCounts counts(1, zones);
  // x of person 1's anchor in each frame, and the count each frame ends with.
  const int xs[] = {98, 90, 97, 103, 99, 104, 110, 96, 90};
  const std::size_t expected[] = {0, 1, 1, 1, 1, 1, 0, 0, 1};
  long long entries_seen = 0;
  for (std::size_t i = 0; i < std::size(xs); ++i) {
    FrameResult result = frame_of(static_cast<long long>(i), {{0, 1, xs[i]}});
    std::vector<Event> events;
    counts.on_frame(result, FrameMoment{}, events);
    for (const Event& event : events) entries_seen += std::get<ZonePassage>(event).entered;
    EXPECT_EQ(result.object_zones->at(0).count, expected[i]) << "x = " << xs[i];
  }
  EXPECT_EQ(entries_seen, 2);
  EXPECT_EQ(counts.zone_reports().at(0).exits, 1);
}

TEST(ObjectCounts, UntrackedObjectsAreNotCounted) {
  ObjectCounts counts(1, definitions());
  FrameResult result = frame_of(0, {{0, 1, 50}});
  result.objects->at(0).track.reset();
  std::vector<Event> events;
  counts.on_frame(result, FrameMoment{}, events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(result.object_zones->at(0).count, 0u);
}

}  // namespace
}  // namespace framelens::app
