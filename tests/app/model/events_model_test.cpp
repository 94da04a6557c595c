// Events from real runs: the best face of each face track on the walking clip, and parking
// zones on a real car park.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "client/face_snapshots.h"
#include "events/face_quality.h"
#include "support/program_runner.h"
#include "support/shared_files.h"
#include "testkit/temp_dir.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using framelens::testing::shared_file;
using testing::read_results;
using testing::run_program;

// Gives the model options ready for the command line, or an empty list when even one of the four
// files is absent, which makes the caller skip.
std::vector<std::string> object_and_face_models() {
  const fs::path cfg = shared_file("models/yolo-fastest-1.1-xl.cfg");
  const fs::path weights = shared_file("models/yolo-fastest-1.1-xl.weights");
  const fs::path face = shared_file("models/scrfd_2.5g_bnkps_shape640x640.onnx");
  const fs::path parking = shared_file("models/yolox_nano_yolov6io_416.onnx");
  if (cfg.empty() || weights.empty() || face.empty() || parking.empty()) return {};
  return {"--yolo-cfg",   cfg.string(),  "--yolo-weights",  weights.string(),
          "--face-model", face.string(), "--parking-model", parking.string()};
}

// Leaves a constant named models in the test that uses it, so it must stand at the top level of
// the test body, once, and can't be wrapped in a block of its own.
#define REQUIRE_EVENT_MODELS()                                              \
  const std::vector<std::string> models = object_and_face_models();         \
  if (models.empty()) {                                                     \
    GTEST_SKIP() << "needs the yolo-fastest, SCRFD and YOLOX models in "    \
                 << (framelens::testing::shared_dir() / "models").string(); \
  }

// The list is copied, so the same models can serve several runs, as in the loop over the zone
// rules.
std::vector<std::string> with(std::vector<std::string> models,
                              const std::vector<std::string>& args) {
  models.insert(models.end(), args.begin(), args.end());
  return models;
}

// An unreadable name records a failure and scores 0.0; EXPECT_TRUE doesn't stop the function, so
// the second test of parsed is what keeps the empty optional from being read.
double quality_of_file(const fs::path& file, const std::string& name) {
  const auto parsed = parse_snapshot_name(name);
  EXPECT_TRUE(parsed) << name;
  return parsed ? face_quality(cv::imread(file.string()), *parsed).score : 0.0;
}

// All snapshots are kept, so the test can score each one again from its file, group them by track
// and work out for itself which picture the run should have chosen.
TEST(EventsModelTest, EachWalkingFaceTrackHasOneBestPictureWithTheHighestScore) {
  REQUIRE_EVENT_MODELS();
  FRAMELENS_REQUIRE_SHARED_FILE(video, "media/faces_walking_intel_mjpg.avi");
  framelens::testing::TempDir dir;
  const fs::path out = dir.path() / "out";
  const auto run = run_program(with(models, {"--track", "--track-faces", "--snapshots", "all",
                                             "--out", out.string(), video.string()}),
                               dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;

  // Every snapshot of every face track, with the score computed again from its file.
  struct Snapshot {
    fs::path file;
    std::string name;
    double score;
  };
  std::map<int, std::vector<Snapshot>> by_track;
  for (const nlohmann::json& line : read_results(out / "results.jsonl")) {
    for (const nlohmann::json& face : line["faces"]) {
      const fs::path file = out / face["snapshot"].get<std::string>();
      const double score = quality_of_file(file, face["name"]);
      // The recorded quality has to match the pixels as the saved file decodes, not merely come
      // close; 1e-9 leaves room for rounding alone.
      EXPECT_NEAR(face["quality"].get<double>(), score, 1e-9) << file;
      by_track[face["track_id"].get<int>()].push_back({file, face["name"], score});
    }
  }
  ASSERT_GE(by_track.size(), 3u) << "three people walk through the clip";

  std::set<std::string> best_files;
  int face_lines = 0;
  for (const nlohmann::json& track : read_results(out / "tracks.jsonl")) {
    // Object tracking is on too, so the file can hold tracks of other kinds.
    if (track["kind"] != "face") continue;
    ++face_lines;
    SCOPED_TRACE(track.dump());
    const int id = track["track_id"];
    // This must stop the test: by_track[id] below would otherwise add an empty entry, max_element
    // would return end() to be read from, and the final counts would be off by one.
    ASSERT_TRUE(by_track.count(id));
    const std::string best = track["best_file"];
    EXPECT_EQ(best, "best/camera1_face" + std::to_string(id) + ".jpg");
    EXPECT_TRUE(best_files.insert(best).second) << "one best picture per track";
    const auto& snapshots = by_track[id];
    // One snapshot is expected for each frame in which the face was seen.
    EXPECT_EQ(track["frames_seen"], snapshots.size());
    // Among equal scores max_element gives the earliest, so the byte comparison below expects the
    // first of them to be kept.
    const auto highest =
        std::max_element(snapshots.begin(), snapshots.end(),
                         [](const Snapshot& a, const Snapshot& b) { return a.score < b.score; });
    EXPECT_NEAR(track["best_quality"].get<double>(), highest->score, 1e-9);
    // The best picture is that snapshot, byte for byte.
    EXPECT_EQ(testing::read_text(out / best), testing::read_text(highest->file));
    for (const Snapshot& snapshot : snapshots) EXPECT_LE(snapshot.score, highest->score);

    // A blurred copy of the best face scores lower than the sharp one.
    const cv::Mat sharp = cv::imread((out / best).string());
    cv::Mat blurred;
    // A size of 0 x 0 makes OpenCV derive the kernel from the sigma of 2.0. Both scores below use
    // the same parsed name, so only the pixels differ.
    cv::GaussianBlur(sharp, blurred, cv::Size(0, 0), 2.0);
    const auto parsed = parse_snapshot_name(highest->name);
    ASSERT_TRUE(parsed) << highest->name;
    EXPECT_LT(face_quality(blurred, *parsed).score, face_quality(sharp, *parsed).score);
  }
  // With the distinct file names checked above, equal counts mean one line per face track. The
  // folder count then shows that no picture without a track is left in it.
  EXPECT_EQ(static_cast<std::size_t>(face_lines), by_track.size());
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(out / "best"), {})),
            by_track.size());
}

TEST(EventsModelTest, ParkingZonesOnARealCarPark) {
  REQUIRE_EVENT_MODELS();
  FRAMELENS_REQUIRE_SHARED_FILE(lot, "media/parking_cctv_qengineering.jpg");
  framelens::testing::TempDir dir;
  // Two places on the 1312 x 816 picture, in fractions: the white car at the front of the
  // left row, and an empty stretch of pavement at the bottom right (people walk there, but
  // they are not vehicles).
  framelens::testing::write_file(dir.path() / "zones.json", R"({"1": {"units": "fractions",
      "zones": [{"name": "front row", "polygon": [[0.145, 0.539], [0.427, 0.539], [0.427, 0.735], [0.145, 0.735]]},
                {"name": "pavement", "polygon": [[0.686, 0.784], [0.823, 0.784], [0.823, 0.956], [0.686, 0.956]]}]}})");
  // In pixels the front row is about x 190 to 560, y 440 to 600, and the pavement x 900 to 1080, y
  // 640 to 780. Both the default rule and an overlap of 0.5 must judge them alike; each run writes
  // to its own folder.
  for (const std::vector<std::string>& rule :
       {std::vector<std::string>{}, std::vector<std::string>{"--zone-overlap", "0.5"}}) {
    const fs::path out = dir.path() / (rule.empty() ? "bottom" : "overlap");
    // The zones file is named relative to the folder the program is run in. The input is a single
    // picture, so the hold is 0 to let its state count without later frames.
    std::vector<std::string> args = {"--parking", "--parking-zones", "zones.json", "--zone-hold",
                                     "0",         "--annotate",      "--out",      out.string(),
                                     lot.string()};
    args.insert(args.end(), rule.begin(), rule.end());
    const auto run = run_program(with(models, args), dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto changes = read_results(out / "occupancy.jsonl");
    // Each zone's first state is written as a change, a free one included, hence two lines. The
    // count is asserted because the lines are indexed next.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0]["zone"], "front row");
    EXPECT_EQ(changes[0]["state"], "occupied");
    EXPECT_EQ(changes[1]["zone"], "pavement");
    EXPECT_EQ(changes[1]["state"], "free");
    const nlohmann::json summary = nlohmann::json::parse(testing::read_text(out / "summary.json"));
    // With one picture the share is 1/1 or 0/1, so an exact comparison is sound.
    EXPECT_EQ(summary["zones"][0]["occupied_share"], 1.0);
    EXPECT_EQ(summary["zones"][1]["occupied_share"], 0.0);
    // imread returns an empty matrix for a missing or undecodable file, so this covers both.
    EXPECT_FALSE(cv::imread((out / "occupancy.png").string()).empty());
    EXPECT_FALSE(
        cv::imread((out / "annotated" / "camera1_parking_cctv_qengineering.jpg").string()).empty());
  }
}

}  // namespace
}  // namespace framelens::app
