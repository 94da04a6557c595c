// A whole run set up by a config file alone, against the stand-in library.
#include <string>

#include <gtest/gtest.h>

#include "support/fake_program.h"
#include "testkit/platform.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace framelens::app {
namespace {

using testing::read_results;
using ConfigProgramTest = testing::FakeProgramTest;

TEST_F(ConfigProgramTest, ARunFromAFileAloneWithTheCommandLineOverridingIt) {
  testing::write_video(media("a.avi"), 6, 64, 48, 10.0);
  testing::write_video(media("b.avi"), 3, 80, 60, 10.0);
  const std::string config = "library = \"" + std::string(FAKE_LIBRARY_PATH) + "\"\n" +
                             "models = \"" + models().string() + "\"\n" + "out = \"" +
                             out().string() + "\"\n" + "camera = [\"1=" + media("a.avi").string() +
                             "\", \"7=" + media("b.avi").string() + "\"]\n" +
                             "track = [7]\nobjects = [1]\nmax-frames = 4\n";
  framelens::testing::write_file(dir.path() / "deploy.toml", config);
  const auto run =
      testing::run_program({"--config", "deploy.toml", "--max-frames", "2"}, dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  int lines_of[8] = {};
  for (const nlohmann::json& line : read_results(out() / "results.jsonl")) {
    const int id = line["camera"];
    ASSERT_TRUE(id == 1 || id == 7) << line;
    ++lines_of[id];
    EXPECT_EQ(line["objects"][0].contains("track_id"), id == 7);
  }
  EXPECT_EQ(lines_of[1], 2);  // --max-frames 2 beat the file's 4
  EXPECT_EQ(lines_of[7], 2);
}

#if !defined(_WIN32)
// Config files an attacker (or a slip) would hand over. The program runs under timeout(1), so a
// run that blocks ends as killed (137) rather than hanging the test.
TEST_F(ConfigProgramTest, HostileConfigFilesTable) {
  const std::string run_key = "camera = [\"1=" + media("a.avi").string() + "\"]\nobjects = true\n";
  testing::write_video(media("a.avi"), 2, 64, 48, 10.0);
  ASSERT_EQ(mkfifo((dir.path() / "fifo.toml").c_str(), 0600), 0);
  framelens::testing::write_file(dir.path() / "huge.toml",
                                 run_key + "# " + std::string(std::size_t{2} << 20, 'x') + "\n");
  framelens::testing::write_file(dir.path() / "section.toml", "[framelens]\n" + run_key);
  framelens::testing::write_file(dir.path() / "list.toml", run_key + "max-frames = [1, 2]\n");
  framelens::testing::write_file(dir.path() / "escape.toml", run_key + "max\x1b[2J = 1\n");
  framelens::testing::write_file(dir.path() / "source.toml",
                                 "camera = [\"1=\x1b]0;owned\x07.avi\"]\nobjects = true\n");
  std::filesystem::create_directories(dir.path() / "folder.toml");
  const struct {
    std::string file;
    int exit_code;
    std::string message;
  } cases[] = {
      {"fifo.toml", 2, "fifo.toml is not a regular file (a FIFO, socket or device)"},
      {"/dev/zero", 2, "/dev/zero is not a regular file (a FIFO, socket or device)"},
      {"folder.toml", 2, "folder.toml is a directory"},
      {"huge.toml", 2, "huge.toml has more than 1024 KiB; a config file is small"},
      {"section.toml", 2,
       "--config: the file has a section [framelens], but its keys go at the top of the file"},
      {"list.toml", 2,
       "--config: max-frames takes one value, but the file gives 2 (max-frames = "
       "[1, 2])"},
      {"escape.toml", 2, "--config: unknown key \"max\\x1b[2J\""},
      {"source.toml", 2, "\\x1b]0;owned\\x07.avi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const testing::ProgramRun run = [&] {
      const framelens::testing::TempDir capture;
      const auto result = framelens::testing::run_process(
          "/usr/bin/timeout",
          {"-s", "KILL", "20", FRAMELENS_APP_PATH, "--library", FAKE_LIBRARY_PATH, "--models",
           models().string(), "--out", out().string(), "--config", c.file},
          dir.path(), {}, capture.path() / "out", capture.path() / "err");
      return testing::ProgramRun{result.exit_code, testing::read_text(capture.path() / "out"),
                                 testing::read_text(capture.path() / "err")};
    }();
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
    EXPECT_FALSE(std::filesystem::exists(out() / "results.jsonl"));
  }
}
#endif

}  // namespace
}  // namespace framelens::app
