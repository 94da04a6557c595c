// Ctrl-C or SIGTERM at any moment of the setup, or during the run, ends the program with exit
// code 0 and leaves no temporary model folder behind. The stand-in library raises the signal at
// the chosen moment, so the moment is exact.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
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

// A signal while the program starts, before main: the shared libraries' initialisers run first
// and take a tenth of a second. The stand-in library, preloaded, raises the signal from its own
// initialiser, so it arrives at that moment exactly.
TEST_F(InterruptedSetupTest, ASignalWhileTheProgramStartsEndsItWithItsExitCode) {
  testing::write_video(media("clip.avi"), 3, 64, 48, 10.0);
  const char* asan = std::getenv("ASAN_OPTIONS");
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    fs::remove_all(out());
    std::map<std::string, std::string> env = {
        {"FAKE_FRAMELENS_RAISE", "load:" + std::to_string(signal)},
        // A sanitized build's runtime tolerates the preloaded library ahead of it.
        {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
#if !defined(_WIN32)
    // Windows preloads nothing (there the signal comes as the program loads the library). Under
    // Wine the variable would reach the Linux loader of every process Wine starts for the
    // program, which then tries to preload the DLL's path, split at the drive's colon.
    env["LD_PRELOAD"] = FAKE_LIBRARY_PATH;
#endif
    const auto run = run_fake({"--objects", media("clip.avi").string()}, env);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("interrupted during setup: no frame was analysed"), std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(out() / "results.jsonl"));
  }
}

}  // namespace
}  // namespace framelens::app
