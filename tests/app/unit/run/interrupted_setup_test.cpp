// Ctrl-C or SIGTERM at any moment of the setup, or during the run, ends the program with exit
// code 0 and leaves no temporary model folder behind. The stand-in library raises the signal at
// the chosen moment, so the moment is exact.
#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_program.h"
#include "support/program_runner.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using InterruptedSetupTest = testing::FakeProgramTest;

TEST_F(InterruptedSetupTest, ASignalAtAnyMomentEndsCleanlyWithoutTemporaryFiles) {
  struct Case {
    const char* moment;
    int signal;
    bool during_setup;
  };
  const Case cases[] = {
      {"load", SIGINT, true},     {"load", SIGTERM, true},     {"initialize", SIGINT, true},
      {"initcam", SIGTERM, true}, {"updatecam", SIGINT, true}, {"updatecam", SIGTERM, true},
      {"detect", SIGINT, false},  {"detect", SIGTERM, false},
  };
  testing::write_video(media("clip.avi"), 30, 64, 48, 10.0);
  for (const Case& c : cases) {
    const std::string what =
        std::string(c.moment) + " " + (c.signal == SIGINT ? "SIGINT" : "SIGTERM");
    const fs::path temp = dir.path() / ("tmp-" + what);
    fs::remove_all(out());
    fs::create_directories(temp);
    const auto run =
        run_fake({"--objects", "--faces", media("clip.avi").string()},
                 {{"FAKE_FRAMELENS_RAISE", std::string(c.moment) + ":" + std::to_string(c.signal)},
                  {"TMPDIR", temp.string()}});
    EXPECT_EQ(run.exit_code, 0) << what << "\n" << run.err;
    EXPECT_TRUE(fs::is_empty(temp)) << what << ": " << fs::directory_iterator(temp)->path();
    if (c.during_setup) {
      EXPECT_NE(run.err.find("interrupted during setup: no frame was analysed"), std::string::npos)
          << what << "\n"
          << run.err;
      EXPECT_FALSE(fs::exists(out() / "results.jsonl")) << what;
    } else {
      EXPECT_NE(run.err.find("interrupted: the results hold the frames analysed until then"),
                std::string::npos)
          << what << "\n"
          << run.err;
      const auto lines = testing::read_results(out() / "results.jsonl");
      EXPECT_LE(lines.size(), 1u) << what;
      EXPECT_TRUE(fs::exists(out() / "summary.json")) << what;
    }
  }
}

}  // namespace
}  // namespace framelens::app
