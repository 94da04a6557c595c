// An output folder is the run's own: one that holds another run's outputs is refused (exit 2,
// naming them) unless --overwrite removes them first; and a run killed outright (kill -9)
// leaves its mark, so that the next run says what it left and removes its model folder.
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "support/fake_program.h"
#include "testkit/temp_dir.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using testing::read_results;
using PreviousRunProgramTest = testing::FakeProgramTest;

std::size_t files_in(const fs::path& dir) {
  std::error_code error;
  if (!fs::is_directory(dir, error)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST_F(PreviousRunProgramTest, AFolderOfAnotherRunIsRefusedUnlessOverwritten) {
  testing::write_video(media("clip.avi"), 3, 64, 48, 10.0);
  const std::vector<std::string> run_args = {"--faces", "--snapshots", "all",
                                             media("clip.avi").string()};
  struct Case {
    std::string name;
    std::vector<std::string> before;  // files in --out before the run
    std::vector<std::string> extra_args;
    int exit_code;
    std::string message;  // in standard error
  };
  const Case cases[] = {
      {"a new folder", {}, {}, 0, "results go to"},
      {"an empty folder", {"."}, {}, 0, "results go to"},
      {"only other files", {"notes.txt"}, {}, 0, "results go to"},
      {"another run's outputs",
       {"results.jsonl", "summary.json", "snapshots/camera1_frame000009_slot0_x.jpg"},
       {},
       2,
       "holds the outputs of another run: results.jsonl, summary.json, snapshots/ (1 file); "
       "give --overwrite to remove them first, or another --out"},
      {"another run's object zone events",
       {"zones.jsonl"},
       {},
       2,
       "holds the outputs of another run: zones.jsonl; give --overwrite"},
      {"another run's zone events and object crops, overwritten",
       {"zones.jsonl", "best/camera1_person_track3.jpg", "notes.txt"},
       {"--overwrite"},
       0,
       "--overwrite: removed the previous run's zones.jsonl, best/ (1 file)"},
      {"another run's outputs, overwritten",
       {"results.jsonl", "tracks.jsonl", "best/camera1_face1.jpg", "notes.txt",
        "snapshots/camera1_frame000009_slot0_x.jpg"},
       {"--overwrite"},
       0,
       "--overwrite: removed the previous run's results.jsonl, tracks.jsonl, snapshots/ (1 "
       "file), best/ (1 file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out());
    for (const std::string& file : c.before) {
      fs::create_directories((out() / file).parent_path());
      if (file != ".") framelens::testing::write_file(out() / file, "old\n");
    }
    std::vector<std::string> args = c.extra_args;
    args.insert(args.end(), run_args.begin(), run_args.end());
    const auto run = run_fake(args);
    ASSERT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    if (c.exit_code != 0) {
      // Refused before anything was touched.
      for (const std::string& file : c.before) {
        EXPECT_EQ(testing::read_text(out() / file), "old\n") << file;
      }
      EXPECT_EQ(files_in(out()), c.before.size());
      continue;
    }
    // This run's outputs only: three lines, and the snapshots they name.
    const auto lines = read_results(out() / "results.jsonl");
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(files_in(out() / "snapshots"), 3u);
    EXPECT_FALSE(fs::exists(out() / "best"));         // nothing tracked: no best/ at all
    EXPECT_FALSE(fs::exists(out() / "zones.jsonl"));  // no --zones: no zone events
    EXPECT_FALSE(fs::exists(out() / ".framelens-run"));
    // The user's own files stay.
    for (const std::string& file : c.before) {
      if (file == "notes.txt") {
        EXPECT_TRUE(fs::exists(out() / file));
      }
    }
  }
}

#if !defined(_WIN32)
std::vector<fs::path> model_folders(const fs::path& temp) {
  std::vector<fs::path> folders;
  for (const fs::directory_entry& entry : fs::directory_iterator(temp)) {
    if (entry.path().filename().string().rfind("framelens-models-", 0) == 0) {
      folders.push_back(entry.path());
    }
  }
  return folders;
}
#endif

TEST_F(PreviousRunProgramTest, ARunKilledOutrightIsFoundAndItsModelFolderRemoved) {
#if defined(_WIN32)
  GTEST_SKIP() << "kills the program with POSIX's SIGKILL";
#else
  // The run's private model folder goes into a temporary folder of the test's own.
  const fs::path temp = dir.path() / "tmp";
  fs::create_directories(temp);
  const std::map<std::string, std::string> env = {{"TMPDIR", temp.string()}};
  testing::write_video(media("clip.avi"), 5, 64, 48, 10.0);
  const std::vector<std::string> args = {
      "--library", FAKE_LIBRARY_PATH, "--models",   models().string(),
      "--out",     out().string(),    "--faces",    "--snapshots",
      "all",       "--loop",          "--realtime", media("clip.avi").string()};
  const auto killed =
      testing::run_program_interrupted(args, dir.path(), env, out() / "results.jsonl", 3, SIGKILL);
  ASSERT_EQ(killed.exit_code, 128 + SIGKILL);
  ASSERT_EQ(model_folders(temp).size(), 1u) << "kill -9 leaves the model folder";
  ASSERT_TRUE(fs::exists(out() / ".framelens-run"));

  // The next run into the same folder says what the killed one left, and cleans its model
  // folder; the outputs stay until --overwrite.
  std::vector<std::string> again = {"--faces", "--snapshots", "all", media("clip.avi").string()};
  const auto refused = run_fake(again, env);
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_NE(refused.err.find("framelens: removed the model folder " + temp.string() +
                             "/framelens-models-"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(model_folders(temp).empty());
  EXPECT_NE(refused.err.find(
                "holds the outputs of another run: results.jsonl, tracks.jsonl, snapshots/ ("),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("; that run did not end (process "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("is gone: killed or crashed)"), std::string::npos);

  again.insert(again.begin(), "--overwrite");
  const auto overwritten = run_fake(again, env);
  ASSERT_EQ(overwritten.exit_code, 0) << overwritten.err;
  // Only this run's snapshots are there: each one named by a results line.
  std::set<std::string> named;
  for (const nlohmann::json& line : read_results(out() / "results.jsonl")) {
    for (const nlohmann::json& face : line["faces"]) named.insert(face["snapshot"]);
  }
  EXPECT_EQ(named.size(), 5u);
  EXPECT_EQ(files_in(out() / "snapshots"), named.size());
  EXPECT_FALSE(fs::exists(out() / ".framelens-run"));
  EXPECT_TRUE(model_folders(temp).empty());
#endif
}

}  // namespace
}  // namespace framelens::app
