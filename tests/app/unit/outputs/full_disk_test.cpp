// A run whose output folder runs full keeps every frame's output whole or absent: each line of
// results.jsonl parses, each snapshot a line names is there and decodes, no snapshot is
// without its line, and the camera stops with exit code 1. A folder that is full from the
// start is a setup error (exit code 2).
#include <filesystem>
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
