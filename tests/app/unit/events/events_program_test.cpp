// Whole runs of the program against the stand-in library for its events: tracks.jsonl, the
// best face of each face track, the snapshot modes, and parking zones over a scripted sequence.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "support/program_runner.h"
#include "testkit/temp_dir.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using testing::read_results;
using testing::run_program;

class EventsProgramTest : public ::testing::Test {
 protected:
  EventsProgramTest() { testing::write_fake_models(dir.path() / "models"); }
  fs::path out() const { return dir.path() / "out"; }

  // The common options go in front, so a test's own arguments, with the clip last, keep their
  // order at the end of the command line.
  testing::ProgramRun run_fake(std::vector<std::string> args,
                               const std::map<std::string, std::string>& env = {}) {
    const std::vector<std::string> common = {"--library", FAKE_LIBRARY_PATH,
                                             "--models",  (dir.path() / "models").string(),
                                             "--out",     out().string()};
    args.insert(args.begin(), common.begin(), common.end());
    return run_program(args, dir.path(), env);
  }

  std::size_t files_in(const std::string& folder) const {
    // A folder the program never made counts as empty; a directory iterator on a missing folder
    // would throw.
    if (!fs::is_directory(out() / folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(out() / folder), {}));
  }

  // Members are constructed before the constructor's body runs, so the folder exists when the fake
  // models are written into it.
  framelens::testing::TempDir dir;
};

TEST_F(EventsProgramTest, TracksEndOnTheTimeoutOrTheEndAndEachFaceTrackHasOneBestPicture) {
  // 10 frames at 10 fps; the person's track id moves on every 4 frames, so tracks 1 (frames
  // 0-3) and 2 (4-7) end on the timeout and 3 (8-9) with the source, as do the knife and face.
  const fs::path clip = testing::write_video(dir.path() / "clip.avi", 10, 160, 120, 10.0);
  // The timeout is 150 ms. Track 1 is last seen at 300 ms, so its gap is 100 ms at frame 4 and 200
  // ms at frame 5, where it ends.
  const auto run = run_fake({"--track", "--track-faces", "--track-timeout", "0.15", clip.string()},
                            {{"FAKE_FRAMELENS_TRACK_PERIOD", "4"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto tracks = read_results(out() / "tracks.jsonl");
  ASSERT_EQ(tracks.size(), 5u);
  struct Expected {
    std::string kind;
    std::string name;
    int id;
    int first;
    int last;
  };
  // The lines come in the order in which the tracks end. A person and the knife both have id 2, so
  // an id identifies a track only together with its class. The face starts at frame 1 because the
  // first call reports none.
  const Expected expected[] = {{"object", "person", 1, 0, 3},
                               {"object", "person", 2, 4, 7},
                               {"object", "person", 3, 8, 9},
                               {"object", "knife", 2, 0, 9},
                               {"face", "face", 7, 1, 9}};
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const nlohmann::json& line = tracks[i];
    SCOPED_TRACE(line.dump());
    EXPECT_EQ(line["event"], "track_end");
    EXPECT_EQ(line["camera"], 1);
    EXPECT_EQ(line["kind"], expected[i].kind);
    EXPECT_EQ(line["class"], expected[i].name);
    EXPECT_EQ(line["track_id"], expected[i].id);
    EXPECT_EQ(line["first_frame"], expected[i].first);
    EXPECT_EQ(line["last_frame"], expected[i].last);
    // No track has a gap, so the count follows from the ends: frames 4 to 7 give 7 - 4 + 1 = 4.
    EXPECT_EQ(line["frames_seen"], expected[i].last - expected[i].first + 1);
    EXPECT_NEAR(line["first_time_ms"].get<double>(), expected[i].first * 100.0, 1e-6);
    EXPECT_NEAR(line["last_time_ms"].get<double>(), expected[i].last * 100.0, 1e-6);
    EXPECT_EQ(line["first_wall_time"].get<std::string>().size(), 24u);
    // The two times are compared as text, so the check relies on their text order being their
    // order in time.
    EXPECT_LE(line["first_wall_time"], line["last_wall_time"]);
    EXPECT_TRUE(line.contains("best_box"));
    if (expected[i].kind == "object") {
      EXPECT_DOUBLE_EQ(line["best_confidence"].get<double>(),
                       expected[i].id == 2 && expected[i].name == "knife" ? 0.5 : 0.875);
    }
  }
  // Tracked faces: only the best picture by default, one per track, the library's JPEG.
  const nlohmann::json& face = tracks[4];
  EXPECT_EQ(face["best_file"], "best/camera1_face7.jpg");
  EXPECT_GT(face["best_quality"].get<double>(), 0.0);
  EXPECT_EQ(files_in("snapshots"), 0u);
  EXPECT_EQ(files_in("best"), 1u);
  EXPECT_NE(run.err.find("  tracks.jsonl         5 tracks\n  best/                1 face\n"),
            std::string::npos)
      << run.err;
  const cv::Mat best = cv::imread((out() / "best" / "camera1_face7.jpg").string());
  EXPECT_EQ(best.size(), cv::Size(40, 40));
  // Its quality is the highest any of the track's snapshots had.
  double highest = 0.0;
  // The results list the quality of each face in each frame, even though no snapshot file was
  // written for it, so the maximum can be worked out here independently of the tracks file.
  for (const nlohmann::json& line : read_results(out() / "results.jsonl")) {
    for (const nlohmann::json& f : line["faces"]) {
      EXPECT_TRUE(f["snapshot"].is_null());
      highest = std::max(highest, f["quality"].get<double>());
    }
  }
  EXPECT_DOUBLE_EQ(face["best_quality"].get<double>(), highest);
}

TEST_F(EventsProgramTest, SnapshotModesDecideWhatIsWritten) {
  const fs::path clip = testing::write_video(dir.path() / "clip.avi", 4, 160, 120, 10.0);
  struct Case {
    std::vector<std::string> args;
    std::size_t snapshots;
    std::size_t best;
  };
  // The clip has four frames with one face at most. Asking for the best picture of untracked faces
  // writes nothing, because there is no track to choose it for.
  const Case cases[] = {
      {{"--faces"}, 4, 0},                              // untracked faces: all, no tracks
      {{"--track-faces"}, 0, 1},                        // tracked: best
      {{"--track-faces", "--snapshots", "all"}, 3, 1},  // the first call reports no face
      {{"--track-faces", "--snapshots", "none"}, 0, 0},
      {{"--faces", "--snapshots", "best"}, 0, 0},
  };
  for (const Case& c : cases) {
    // Files left by the case before would be added to this one's counts.
    fs::remove_all(out());
    std::vector<std::string> args = c.args;
    args.push_back(clip.string());
    const auto run = run_fake(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(files_in("snapshots"), c.snapshots) << ::testing::PrintToString(c.args);
    EXPECT_EQ(files_in("best"), c.best) << ::testing::PrintToString(c.args);
  }
  // An unknown mode ends the program with code 2 and a message that names the option.
  const auto bad = run_fake({"--faces", "--snapshots", "some", clip.string()});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("--snapshots"), std::string::npos) << bad.err;
}

// 130 frames at 10 fps of 320 x 240, zones A (left) and B (right), hold 3 s. A car parks in A
// from frame 10 to 79, missed by the detector in frame 60; another passes through B from frame
// 40 to 54; a pedestrian-like object (kind 3) stands in A all along.
TEST_F(EventsProgramTest, ZonesChangeOnlyAfterTheHold) {
  const fs::path clip = testing::write_video(dir.path() / "lot.avi", 130, 320, 240, 10.0);
  std::ofstream script(dir.path() / "parking.txt");
  // One script line is written per frame, with boxes as x, y, width, height and kind, separated by
  // ';'. The car at 40, 120 of size 80 x 80 lies wholly inside zone A, and the one at 200, 120
  // wholly inside B.
  for (int frame = 0; frame < 130; ++frame) {
    script << "60 110 20 40 3";
    if (frame >= 10 && frame < 80 && frame != 60) script << "; 40 120 80 80 0";
    if (frame >= 40 && frame < 55) script << "; 200 120 80 80 0";
    script << "\n";
  }
  // Closing writes out what is still buffered; otherwise the program could read a script that is
  // cut short.
  script.close();
  framelens::testing::write_file(dir.path() / "zones.json", R"({"1": {"zones": [
      {"name": "A", "polygon": [[20, 100], [140, 100], [140, 220], [20, 220]]},
      {"name": "B", "polygon": [[180, 100], [300, 100], [300, 220], [180, 220]]}]}})");
  const auto run =
      run_fake({"--parking", "--parking-zones", "zones.json", "--annotate", clip.string()},
               {{"FAKE_FRAMELENS_PARKING_SCRIPT", (dir.path() / "parking.txt").string()}});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  const auto changes = read_results(out() / "occupancy.jsonl");
  ASSERT_EQ(changes.size(), 3u);
  struct Expected {
    const char* zone;
    const char* previous;
    const char* state;
    int since;
    int frame;
  };
  // A new state has to last 3000 ms, or 30 frames. B is free from frame 0 and reported at 30; its
  // visitor stays 15 frames and changes nothing. A is free for 10 frames at first, too short to be
  // reported, then taken from 10 and reported at 40. The one missed frame does not break this, and
  // the car's leaving at 80 is reported at 110.
  const Expected expected[] = {{"B", "unknown", "free", 0, 30},
                               {"A", "unknown", "occupied", 10, 40},
                               {"A", "occupied", "free", 80, 110}};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(changes[i].dump());
    EXPECT_EQ(changes[i]["event"], "occupancy");
    EXPECT_EQ(changes[i]["camera"], 1);
    EXPECT_EQ(changes[i]["zone"], expected[i].zone);
    EXPECT_EQ(changes[i]["previous"], expected[i].previous);
    EXPECT_EQ(changes[i]["state"], expected[i].state);
    EXPECT_EQ(changes[i]["since_frame"], expected[i].since);
    EXPECT_EQ(changes[i]["frame"], expected[i].frame);
    EXPECT_NEAR(changes[i]["time_ms"].get<double>() - changes[i]["since_ms"].get<double>(), 3000.0,
                1e-6);
  }

  const nlohmann::json summary = nlohmann::json::parse(testing::read_text(out() / "summary.json"));
  ASSERT_EQ(summary["zones"].size(), 2u);
  EXPECT_EQ(summary["zones"][0]["zone"], "A");
  // The last of 130 frames is at 12900 ms. A counts as occupied from 1000 to 8000 ms, so the share
  // runs from the start of a state and not from the frame that reports it.
  EXPECT_NEAR(summary["zones"][0]["occupied_share"].get<double>(), 7000.0 / 12900.0, 1e-6);
  // Leaving the unknown state is not counted, so A has one change although two of its lines are in
  // the events file, and B has none.
  EXPECT_EQ(summary["zones"][0]["changes"], 1);
  EXPECT_EQ(summary["zones"][1]["zone"], "B");
  EXPECT_EQ(summary["zones"][1]["occupied_share"], 0.0);
  EXPECT_EQ(summary["zones"][1]["changes"], 0);
  EXPECT_NE(run.err.find("state at end"), std::string::npos) << run.err;

  // Each frame's line says what the zones were then.
  const auto lines = read_results(out() / "results.jsonl");
  ASSERT_EQ(lines.size(), 130u);
  // The zone's state and what is seen at the moment are kept apart: at frame 60 the car is missed
  // but A stays occupied, and at frame 50 a car stands in B, which stays free.
  EXPECT_EQ(lines[60]["zones"][0]["state"], "occupied");
  EXPECT_EQ(lines[60]["zones"][0]["taken_now"], false);
  EXPECT_EQ(lines[50]["zones"][1]["state"], "free");
  EXPECT_EQ(lines[50]["zones"][1]["taken_now"], true);

  // The timeline, and the zones drawn red when taken and green when free: at frame 70, the
  // annotated frame is redder than the plain one inside A and greener inside B.
  EXPECT_FALSE(cv::imread((out() / "occupancy.png").string()).empty());
  EXPECT_NE(run.err.find("  occupancy.jsonl      3 changes\n  occupancy.png\n"), std::string::npos)
      << run.err;
  cv::VideoCapture annotated((out() / "annotated" / "camera1.avi").string());
  cv::Mat frame;
  // Frames are read in order from 0, so after 71 reads the variable holds frame 70.
  for (int i = 0; i <= 70; ++i) ASSERT_TRUE(annotated.read(frame));
  // The clip's frames come from the same generator, so the picture can be made again without
  // reading the clip.
  const cv::Mat plain = testing::textured_frame(320, 240, 70);
  // Gives how far an area has moved towards red, as the mean change in red less the mean change in
  // green. OpenCV keeps channels as blue, green, red, so red is 2 and green is 1. The conversion
  // to float is needed because subtracting unsigned bytes would cut negative changes to zero.
  const auto shift = [&](const cv::Rect& area) {
    cv::Mat a;
    cv::Mat b;
    frame(area).convertTo(a, CV_32F);
    plain(area).convertTo(b, CV_32F);
    const cv::Scalar difference = cv::mean(a - b);
    return difference[2] - difference[1];  // red minus green
  };
  // At frame 70 A has been occupied since the report at 40. The car's box ends at x = 120, so the
  // patch from 125 on shows the zone's colour and not the box.
  EXPECT_GT(shift(cv::Rect(125, 105, 10, 10)), 20.0);   // A, away from the car's box
  EXPECT_LT(shift(cv::Rect(285, 205, 10, 10)), -20.0);  // B
}

TEST_F(EventsProgramTest, ZonesFileProblemsStopBeforeAnyFrame) {
  const fs::path clip = testing::write_video(dir.path() / "clip.avi", 2, 160, 120, 10.0);
  framelens::testing::write_file(dir.path() / "bad.json", R"({"1": {"zones": []}})");
  framelens::testing::write_file(
      dir.path() / "other.json",
      R"({"2": {"zones": [{"name": "A", "polygon": [[0,0],[9,0],[9,9]]}]}})");
  framelens::testing::write_file(
      dir.path() / "good.json",
      R"({"1": {"zones": [{"name": "A", "polygon": [[0,0],[9,0],[9,9]]}]}})");
  // In order: a camera with an empty zone list, a file that does not exist, zones for a second
  // camera when one source is given, and a valid file without the parking detector it needs.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--parking", "--parking-zones", "bad.json"}, "non-empty list"},
      {{"--parking", "--parking-zones", "none.json"}, "none.json"},
      {{"--parking", "--parking-zones", "other.json"}, "there is no camera 2"},
      {{"--objects", "--parking-zones", "good.json"}, "does not run --parking"},
  };
  for (const auto& [args, message] : cases) {
    std::vector<std::string> all = args;
    all.push_back(clip.string());
    const auto run = run_fake(all);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    // The output folder is not cleared between the cases, so a results file written by one of them
    // would fail the later ones too.
    EXPECT_FALSE(fs::exists(out() / "results.jsonl"));
  }
}

}  // namespace
}  // namespace framelens::app
