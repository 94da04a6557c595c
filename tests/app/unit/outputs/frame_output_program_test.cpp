// Whole runs against the stand-in library: the frame times of every line, image file names,
// the confidence threshold, and the warning for tracking a single frame.
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "sources/wall_clock.h"
#include "support/fake_program.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using testing::read_results;
using FrameOutputProgramTest = testing::FakeProgramTest;

// Runs the whole program through run_fake on small clips and stills written into the media folder,
// then checks what it leaves: the lines of results.jsonl, the summary and the text on standard
// error. Exit codes and line counts are asserted before lines are indexed, so a failed run stops
// its test with the program's own error text. The option tests walk a table of cases, pairing
// arguments with the expected outcome. The last test interrupts a slowed run and checks that it
// reports itself as cut short.
TEST_F(FrameOutputProgramTest, EveryLineCarriesTheWallClockTimeItsFrameWasRead) {
  testing::write_video(media("clip.avi"), 5, 64, 48, 10.0);
  // The two readings bracket the run. Text in whole milliseconds can come out equal for
  // neighbouring moments, so the comparisons below allow equality.
  const std::string before = utc_iso8601(WallClock::now());
  const auto run = run_fake({"--objects", media("clip.avi").string()});
  const std::string after = utc_iso8601(WallClock::now());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto lines = read_results(out() / "results.jsonl");
  ASSERT_EQ(lines.size(), 5u);
  const std::regex iso8601(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  // Starting from the reading before the run checks the first line against the run's start and
  // each later line against the one before it.
  std::string previous = before;
  for (const nlohmann::json& line : lines) {
    const std::string wall_time = line.at("wall_time").get<std::string>();
    EXPECT_TRUE(std::regex_match(wall_time, iso8601)) << wall_time;
    // The fixed-width form sorts as the times do.
    EXPECT_GE(wall_time, previous);
    EXPECT_LE(wall_time, after);
    previous = wall_time;
    EXPECT_TRUE(line.contains("timestamp_ms"));  // a video's frames have their place in time
  }
}

TEST_F(FrameOutputProgramTest, SingleImageNamesItsFileAndHasNoTimestamp) {
  cv::imwrite(media("still.jpg").string(), testing::textured_frame(120, 90, 1));
  const auto run = run_fake({"--objects", media("still.jpg").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto lines = read_results(out() / "results.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["file"], "still.jpg");
  EXPECT_FALSE(lines[0].contains("timestamp_ms"));
  EXPECT_TRUE(lines[0].contains("wall_time"));
  // The search is for the bare word, so a warning about anything at all fails this, not just the
  // one about tracking.
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;  // nothing tracked
}

TEST_F(FrameOutputProgramTest, ConfidenceThresholdDropsObjectsBelowIt) {
  // The stand-in reports a person at 87.5 % and a knife at 50 % on every frame.
  struct Case {
    std::string conf;
    std::vector<std::string> classes;
  };
  // A score equal to the threshold stays: 87.5 keeps the person at 87.5 %, while 50.1 is just
  // enough to drop the knife at 50 %. At 90 nothing is left, yet the frames still have to produce
  // their lines.
  const Case cases[] = {
      {"0", {"person", "knife"}}, {"50", {"person", "knife"}},  // at the threshold: kept
      {"50.1", {"person"}},       {"87.5", {"person"}},        {"90", {}},
  };
  testing::write_video(media("clip.avi"), 3, 64, 48, 10.0);
  for (const Case& c : cases) {
    SCOPED_TRACE("--conf " + c.conf);
    const auto run = run_fake({"--objects", "--conf", c.conf, media("clip.avi").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = read_results(out() / "results.jsonl");
    ASSERT_EQ(lines.size(), 3u);
    for (const nlohmann::json& line : lines) {
      std::vector<std::string> classes;
      // The line is const, so this lookup cannot add a missing key: "objects" has to be there even
      // when the threshold removed everything. Comparing vectors also fixes the order, person
      // before knife.
      for (const nlohmann::json& object : line["objects"]) classes.push_back(object["class"]);
      EXPECT_EQ(classes, c.classes);
    }
    // The summary counts what passed the threshold, not what was detected: over 3 frames that is 6
    // at 50, 3 at 87.5 and 0 at 90.
    EXPECT_EQ(summary()["cameras"][0]["objects"], 3 * c.classes.size());
  }
}

TEST_F(FrameOutputProgramTest, TrackingASingleFrameIsWarnedAbout) {
  cv::imwrite(media("still.jpg").string(), testing::textured_frame(120, 90, 1));
  testing::write_video(media("clip.avi"), 4, 64, 48, 10.0);
  struct Case {
    std::vector<std::string> args;
    bool warned;
  };
  // What counts is tracking combined with the number of frames analysed, not the kind of input:
  // the 4-frame clip warns once --max-frames cuts it to 1, and the still gives no warning when
  // nothing is tracked.
  const Case cases[] = {
      {{"--track", media("still.jpg").string()}, true},
      {{"--track-faces", media("still.jpg").string()}, true},
      {{"--track", "--max-frames", "1", media("clip.avi").string()}, true},
      {{"--track", media("clip.avi").string()}, false},
      {{"--objects", "--faces", media("still.jpg").string()}, false},
  };
  for (const Case& c : cases) {
    const auto run = run_fake(c.args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Comparing the search result with the flag checks both directions, so an unwanted warning
    // fails as well as a missing one.
    EXPECT_EQ(run.err.find("warning: camera 1 analyses a single frame") != std::string::npos,
              c.warned)
        << run.err;
  }
}

TEST_F(FrameOutputProgramTest, TheEndOfARunNamesEveryOutput) {
  fs::create_directories(media("photos"));
  for (const char* name : {"a.jpg", "b.jpg"}) {
    cv::imwrite((media("photos") / name).string(), testing::textured_frame(120, 90, 2));
  }
  // Together with the 2 photos these 3 frames make the 5 lines expected in the listing, and one
  // face per frame makes the 5 snapshots.
  testing::write_video(media("clip.avi"), 3, 160, 120, 10.0);
  const auto run =
      run_fake({"--camera", "1=" + media("photos").string(), "--camera",
                "2=" + media("clip.avi").string(), "--objects", "--faces", "--annotate"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::size_t listing = run.err.find("framelens: wrote to " + out().string() + ":\n");
  ASSERT_NE(listing, std::string::npos) << run.err;
  // Cutting the text at the heading keeps a file name printed earlier in the run from satisfying
  // the checks below.
  const std::string outputs = run.err.substr(listing);
  for (const char* entry :
       {"results.jsonl        5 lines", "snapshots/           5 faces",
        "tracks.jsonl         0 tracks", "annotated/           camera 1, 2 images",
        "annotated/camera2.avi camera 2", "summary.json"}) {
    EXPECT_NE(outputs.find(std::string("  ") + entry), std::string::npos) << entry << "\n"
                                                                          << outputs;
  }
  // The progress, when standard error is no terminal, ends with a line per camera saying how
  // it ended.
  EXPECT_NE(run.err.find("framelens: camera 1 2/2 frames"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("fps  done\n"), std::string::npos) << run.err;
}

TEST_F(FrameOutputProgramTest, CamerasStoppedByCtrlCAreInterruptedNotDone) {
#if defined(_WIN32)
  GTEST_SKIP() << "interrupting a run needs POSIX signals";
#else
  // With the delay set below, 100 frames take long enough for the signal to arrive while the clip
  // is still being analysed.
  testing::write_video(media("clip.avi"), 100, 64, 48, 10.0);
  const auto run = testing::run_program_interrupted(
      {"--library", FAKE_LIBRARY_PATH, "--models", models().string(), "--out", out().string(),
       "--objects", media("clip.avi").string()},
      dir.path(), {{"FAKE_FRAMELENS_DELAY_MS", "100"}}, out() / "results.jsonl");
  // Being interrupted is a normal way to end, so the exit code is that of a successful run.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("/100 frames"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("interrupted\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("done\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("framelens: interrupted: the results hold the frames analysed"),
            std::string::npos);
  // Fewer lines than frames proves that the run really was cut short; otherwise the signal might
  // have come after the last frame.
  EXPECT_LT(read_results(out() / "results.jsonl").size(), 100u);
#endif
}

}  // namespace
}  // namespace framelens::app
