// --object-snapshots on whole runs of the stand-in library: one best crop per object track of
// the classes asked for, chosen by confidence x size, written whole under its track's name and
// named in its tracks.jsonl line.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "support/scripted_objects_program.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using testing::read_results;

class ObjectSnapshotsProgramTest : public testing::ScriptedObjectsProgramTest {};

TEST_F(ObjectSnapshotsProgramTest, EachTrackKeepsItsBestCropByConfidenceTimesSize) {
  // x y w h class track permille. Person 1: a sure small box, a less sure large one (the best:
  // 0.6 x 40 x 60 beats 0.95 x 20 x 30), then a sure medium one. Person 2 once. The car is not
  // asked for.
  const std::vector<std::string> lines = {
      "10 10 20 30 0 1 950;100 10 30 20 2 4 900",
      "10 10 40 60 0 1 600;100 10 30 20 2 4 900;150 20 10 10 0 2 800",
      "10 10 30 40 0 1 950",
  };
  const auto run = run_scripted(lines, {"--track", "--object-snapshots", "person"});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  struct Expected {
    int frame;
    cv::Size size;
  };
  const std::map<std::string, Expected> expected = {
      {"best/camera1_person_track1.jpg", {1, {40, 60}}},
      {"best/camera1_person_track2.jpg", {1, {10, 10}}}};
  std::map<std::string, int> named;
  for (const nlohmann::json& track : read_results(out() / "tracks.jsonl")) {
    SCOPED_TRACE(track.dump());
    if (track["class"] == "car") {
      EXPECT_FALSE(track.contains("best_file"));
      continue;
    }
    ASSERT_TRUE(track.contains("best_file"));
    named[track["best_file"].get<std::string>()] = track["best_snapshot_frame"].get<int>();
  }
  ASSERT_EQ(named.size(), expected.size());
  for (const auto& [file, want] : expected) {
    SCOPED_TRACE(file);
    ASSERT_EQ(named.count(file), 1u);
    EXPECT_EQ(named[file], want.frame);
    const cv::Mat crop = cv::imread((out() / file).string());
    ASSERT_FALSE(crop.empty());
    EXPECT_EQ(crop.size(), want.size);
  }
  // Only the two pictures: no car, nothing left under a temporary name.
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(out() / "best")) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
  EXPECT_NE(run.err.find("2 object tracks"), std::string::npos) << run.err;
}

// No track of the classes asked for: no best/ at all, and zones.jsonl only with --zones.
TEST_F(ObjectSnapshotsProgramTest, NoTrackOfTheClassesLeavesNoBestFolder) {
  const auto run = run_scripted({"100 10 30 20 2 4 900", "100 10 30 20 2 4 900"},
                                {"--track", "--object-snapshots", "person"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_results(out() / "tracks.jsonl").size(), 1u);  // the car's track
  EXPECT_FALSE(fs::exists(out() / "best"));
  EXPECT_FALSE(fs::exists(out() / "zones.jsonl"));
}

TEST_F(ObjectSnapshotsProgramTest, NeedsTrackingAndKnownClasses) {
  expect_refused({
      {{"--objects", "--object-snapshots", "person"}, "add --track"},
      {{"--track", "--object-snapshots", "prson"}, "the nearest names are \"person\""},
      {{"--track", "--object-snapshots", "4:all"}, "there is no camera 4"},
  });
}

}  // namespace
}  // namespace framelens::app
