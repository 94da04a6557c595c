// Whole runs of the program with object zones, counting lines and --classes, over tracks the
// stand-in library scripts: the events of zones.jsonl, the counts on each results line and in
// the summary, and the classes left out everywhere.
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scripted_objects_program.h"

namespace framelens::app {
namespace {

using testing::read_results;

// A 200 x 100 picture: zone "left" (x < 100) counts persons, line "mid" (x = 100, y 10 to 90,
// "in" to the right) counts every class kept, with a margin of 4 pixels.
constexpr const char kZones[] = R"({"1": {
    "zones": [{"name": "left", "polygon": [[0, 0], [100, 0], [100, 100], [0, 100]],
               "classes": ["person"]}],
    "lines": [{"name": "mid", "points": [[100, 10], [100, 90]], "in": [150, 50], "margin": 4}]}})";

struct Object {
  int class_id;
  int track;
  int x;  // where the box's bottom centre lies
  int y;
};

// One detect script line: boxes 10 x 20 standing on (x, y).
std::string script_line(const std::vector<Object>& objects) {
  std::string line;
  for (const Object& o : objects) {
    line += std::to_string(o.x - 5) + " " + std::to_string(o.y - 20) + " 10 20 " +
            std::to_string(o.class_id) + " " + std::to_string(o.track) + " 900;";
  }
  return line;
}

class ObjectZonesProgramTest : public testing::ScriptedObjectsProgramTest {
 protected:
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name) << text;
  }
};

TEST_F(ObjectZonesProgramTest, ScriptedTracksGiveTheEventsAndCountsOfTheRules) {
  // Person 1 walks in the zone, jitters on the line, crosses it, goes round its lower end and
  // back into the zone, and ends there by the track timeout; the car crosses the line (the
  // zone is for persons); person 2 enters and crosses out, and is still inside at the end; the
  // dog is not among --classes and is nowhere.
  struct Frame {
    std::vector<Object> objects;
    std::vector<std::string> events;  // of zones.jsonl for this frame
  };
  const std::vector<Frame> frames = {
      {{{0, 1, 50, 50}, {2, 5, 150, 50}, {16, 9, 50, 50}}, {"zone_enter left person 1"}},
      {{{0, 1, 98, 50}, {2, 5, 150, 50}}, {}},
      {{{0, 1, 103, 50}, {2, 5, 50, 50}}, {"zone_exit left person 1", "line_cross mid out car 5"}},
      {{{0, 1, 97, 50}, {16, 9, 150, 50}}, {"zone_enter left person 1"}},
      {{{0, 1, 150, 50}}, {"zone_exit left person 1", "line_cross mid in person 1"}},
      {{{0, 1, 150, 95}}, {}},
      {{{0, 1, 50, 95}}, {"zone_enter left person 1"}},
      {{{0, 2, 150, 50}}, {}},
      {{{0, 2, 50, 50}}, {"zone_enter left person 2", "line_cross mid out person 2"}},
      {{{0, 2, 50, 50}}, {"zone_exit left person 1 ended"}},
  };
  std::vector<std::string> script;
  for (const Frame& frame : frames) script.push_back(script_line(frame.objects));
  write("zones.json", kZones);
  const auto run = run_scripted(script, {"--track", "--track-timeout", "0.25", "--classes",
                                         "person,car", "--zones", "zones.json", "--annotate"});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  std::vector<std::vector<std::string>> seen(frames.size());
  std::set<std::pair<std::string, int>> crossing_tracks;
  for (const nlohmann::json& event : read_results(out() / "zones.jsonl")) {
    SCOPED_TRACE(event.dump());
    std::string text = event["event"].get<std::string>() + " ";
    text += event.contains("zone")
                ? event["zone"].get<std::string>()
                : event["line"].get<std::string>() + " " + event["direction"].get<std::string>();
    text += " " + event["class"].get<std::string>() + " " + event["track_id"].dump();
    if (event.value("track_ended", false)) text += " ended";
    const auto frame = event["frame"].get<std::size_t>();
    // A track ended by the timeout leaves as of its last frame; its line comes with the frame
    // that noticed it, which the table lists.
    const std::size_t noticed = event.value("track_ended", false) ? frames.size() - 1 : frame;
    ASSERT_LT(noticed, frames.size());
    seen[noticed].push_back(text);
    crossing_tracks.insert({event["class"].get<std::string>(), event["track_id"].get<int>()});
  }
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(seen[i], frames[i].events) << i;

  // Each results line carries the counts its frame ends with.
  const auto results = read_results(out() / "results.jsonl");
  ASSERT_EQ(results.size(), frames.size());
  const int left_counts[] = {1, 1, 0, 1, 0, 0, 1, 1, 2, 1};
  const int out_totals[] = {0, 0, 1, 1, 1, 1, 1, 1, 2, 2};
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(results[i].dump());
    EXPECT_EQ(results[i]["zone_counts"]["left"], left_counts[i]);
    EXPECT_EQ(results[i]["line_totals"]["mid"]["in"], i >= 4 ? 1 : 0);
    EXPECT_EQ(results[i]["line_totals"]["mid"]["out"], out_totals[i]);
    for (const nlohmann::json& object : results[i]["objects"]) EXPECT_NE(object["class"], "dog");
  }

  // Every track an event names is a track of tracks.jsonl; the dog is not there.
  std::set<std::pair<std::string, int>> tracks;
  for (const nlohmann::json& track : read_results(out() / "tracks.jsonl")) {
    EXPECT_NE(track["class"], "dog");
    tracks.insert({track["class"].get<std::string>(), track["track_id"].get<int>()});
  }
  for (const auto& track : crossing_tracks) EXPECT_EQ(tracks.count(track), 1u) << track.first;

  const nlohmann::json zones = summary()["object_zones"];
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0]["zone"], "left");
  EXPECT_EQ(zones[0]["peak"], 2);
  EXPECT_EQ(zones[0]["entries"], 4);
  EXPECT_EQ(zones[0]["exits"], 3);
  EXPECT_EQ(zones[0]["inside_at_end"], 1);
  EXPECT_DOUBLE_EQ(zones[0]["mean"].get<double>(), 8.0 / 10.0);  // of the left counts above
  const nlohmann::json lines = summary()["lines"];
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["in"], 1);
  EXPECT_EQ(lines[0]["out"], 2);
  EXPECT_NE(run.err.find("zones.jsonl"), std::string::npos) << run.err;
}

TEST_F(ObjectZonesProgramTest, ANamedCameraIsNamedInItsZonesFileMessagesAndSummary) {
  write("zones.json", std::string(kZones).replace(2, 1, "lobby"));  // keyed by the name
  const auto run = run_scripted({script_line({{0, 1, 50, 50}}), script_line({{0, 1, 150, 50}})},
                                {"--track", "--camera-name", "1=lobby", "--zones", "zones.json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("camera 1 (lobby): video"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("clip.avi (lobby)"), std::string::npos) << "the summary's table";
  const nlohmann::json s = summary();
  EXPECT_EQ(s["cameras"][0]["name"], "lobby");
  EXPECT_EQ(s["camera_names"]["1"], "lobby");
  EXPECT_EQ(s["object_zones"][0]["camera_name"], "lobby");
  EXPECT_EQ(s["lines"][0]["in"], 1);
}

TEST_F(ObjectZonesProgramTest, MistakesAreRefusedBeforeAnyFrame) {
  write("zones.json", kZones);
  write("bicycle.json", R"({"1": {"zones": [{"name": "z", "polygon": [[0, 0], [9, 0], [0, 9]],
                                             "classes": ["bicycle"]}]}})");
  write("other.json",
        R"({"7": {"lines": [{"name": "l", "points": [[0, 0], [9, 0]], "in": [5, 5]}]}})");
  expect_refused({
      {{"--track", "--classes", "persn"}, "the nearest names are \"person\""},
      {{"--track", "--classes", "3:car"}, "there is no camera 3"},
      {{"--objects", "--zones", "zones.json"}, "add --track"},
      {{"--track", "--classes", "person", "--zones", "bicycle.json"}, "counts bicycle"},
      {{"--track", "--zones", "other.json"}, "there is no camera \"7\""},
      {{"--track", "--zones", "1:missing.json"}, "missing.json"},
  });
}

}  // namespace
}  // namespace framelens::app
