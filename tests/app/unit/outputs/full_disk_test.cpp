// A run whose output folder runs full keeps every frame's output whole or absent: each line of
// results.jsonl parses, each snapshot a line names is there and decodes, no snapshot is
// without its line, and the camera stops with exit code 1. The event files too: tracks.jsonl
// and occupancy.jsonl hold whole lines only, and every best/ picture is whole and named by its
// track's line. A folder that is full from the start is a setup error (exit code 2).
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "support/fake_program.h"
#include "support/program_runner.h"
#include "support/small_tmpfs.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
class FullDiskTest : public testing::FakeProgramTest {
 protected:
  // The program with the stand-in library, writing to out_dir.
  testing::ProgramRun run_into(const fs::path& out_dir, std::vector<std::string> args) {
    const std::vector<std::string> common = {
        "--library", FAKE_LIBRARY_PATH, "--models", models().string(), "--out", out_dir.string()};
    args.insert(args.begin(), common.begin(), common.end());
    return testing::run_program(args, dir.path());
  }
};

TEST_F(FullDiskTest, OutputStaysWholeWhenTheDiskRunsFull) {
  FRAMELENS_REQUIRE_SMALL_TMPFS(disk, 640 * 1024);
  testing::write_video(media("clip.avi"), 120, 320, 240, 10.0);
  const fs::path out_dir = disk.path() / "out";
  const auto run = run_into(out_dir, {"--faces", "--objects", media("clip.avi").string()});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;

  const std::string text = testing::read_text(out_dir / "results.jsonl");
  ASSERT_FALSE(text.empty()) << "the disk ran full before the first frame";
  EXPECT_EQ(text.back(), '\n');
  const auto lines = testing::read_results(out_dir / "results.jsonl");
  EXPECT_LT(lines.size(), 120u) << "the disk never ran full";
  std::set<std::string> named;
  for (const nlohmann::json& line : lines) {
    ASSERT_EQ(line["faces"].size(), 1u);
    const std::string snapshot = line["faces"][0]["snapshot"];
    named.insert(fs::path(snapshot).filename().string());
    const cv::Mat image = cv::imread((out_dir / snapshot).string());
    EXPECT_FALSE(image.empty()) << snapshot;
    EXPECT_EQ(fs::file_size(out_dir / snapshot), line["faces"][0]["jpeg_bytes"]) << snapshot;
  }
  for (const auto& entry : fs::directory_iterator(out_dir / "snapshots")) {
    EXPECT_EQ(named.count(entry.path().filename().string()), 1u)
        << entry.path() << " belongs to no line";
  }
}

// Every line of an event file parses and the file ends with its last line's newline.
std::vector<nlohmann::json> whole_lines(const fs::path& file) {
  const std::string text = testing::read_text(file);
  if (!text.empty()) {
    EXPECT_EQ(text.back(), '\n') << file << " ends in a cut line";
  }
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    const std::string line = text.substr(start, end - start);
    EXPECT_TRUE(nlohmann::json::accept(line)) << file << ": " << line;
    if (nlohmann::json::accept(line)) lines.push_back(nlohmann::json::parse(line));
    start = end + 1;
  }
  return lines;
}

TEST_F(FullDiskTest, EventFilesStayWholeWhenTheDiskRunsFull) {
  // Tracks end on every frame (the person's id moves on), a zone changes on every frame, and
  // every face is kept: the disk runs full in whichever file comes next, at each size a
  // different one.
  framelens::testing::write_file(
      dir.path() / "zones.json",
      R"({"1": {"zones": [{"name": "A", "polygon": [[0, 0], [80, 0], [80, 120], [0, 120]]}]}})");
  std::string parking;
  for (int frame = 0; frame < 400; ++frame) parking += frame % 2 == 0 ? "10 60 40 40 0\n" : "\n";
  framelens::testing::write_file(dir.path() / "parking.txt", parking);
  testing::write_video(media("clip.avi"), 400, 160, 120, 10.0);
  const std::map<std::string, std::string> env = {
      {"FAKE_FRAMELENS_TRACK_PERIOD", "1"},
      {"FAKE_FRAMELENS_PARKING_SCRIPT", (dir.path() / "parking.txt").string()}};
  const std::vector<std::string> args = {"--track",
                                         "--track-faces",
                                         "--track-timeout",
                                         "0.05",
                                         "--snapshots",
                                         "all",
                                         "--parking",
                                         "--parking-zones",
                                         "zones.json",
                                         "--zone-hold",
                                         "0",
                                         media("clip.avi").string()};
  for (const std::size_t kib : {256, 288, 320, 352, 384, 416, 448, 512}) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    FRAMELENS_REQUIRE_SMALL_TMPFS(disk, kib * 1024);
    const fs::path out_dir = disk.path() / "out";
    std::vector<std::string> all = {"--library",       FAKE_LIBRARY_PATH, "--models",
                                    models().string(), "--out",           out_dir.string()};
    all.insert(all.end(), args.begin(), args.end());
    const auto run = testing::run_program(all, dir.path(), env);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
    whole_lines(out_dir / "occupancy.jsonl");
    std::set<std::string> named;
    for (const nlohmann::json& line : whole_lines(out_dir / "tracks.jsonl")) {
      if (line.value("best_file", nlohmann::json()).is_string()) named.insert(line["best_file"]);
    }
    if (!fs::is_directory(out_dir / "best")) continue;
    for (const auto& entry : fs::directory_iterator(out_dir / "best")) {
      const std::string name = "best/" + entry.path().filename().string();
      EXPECT_EQ(named.count(name), 1u) << name << " belongs to no line of tracks.jsonl";
      EXPECT_FALSE(cv::imread(entry.path().string()).empty()) << name << " is not a whole JPEG";
    }
  }
}

TEST_F(FullDiskTest, AFullDiskAtTheStartIsASetupError) {
  FRAMELENS_REQUIRE_SMALL_TMPFS(disk, 256 * 1024);
  disk.fill("filler");
  testing::write_video(media("clip.avi"), 3, 64, 48, 10.0);
  const fs::path out_dir = disk.path() / "out";
  const auto run = run_into(out_dir, {"--objects", media("clip.avi").string()});
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_NE(run.err.find("the output folder cannot take the results"), std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(out_dir / "results.jsonl"));
}

}  // namespace
}  // namespace framelens::app
