// A whole run set up by a config file alone, against the stand-in library.
#include <string>

#include <gtest/gtest.h>

#include "support/fake_program.h"

namespace framelens::app {
namespace {

using testing::read_results;
using ConfigProgramTest = testing::FakeProgramTest;

// Runs the program end to end from a generated config file and counts its result lines per camera.
// The test writes two short videos, then a TOML file with the library, models, output folder and
// both cameras, and starts the program with --max-frames given again on the command line. Which
// frames were analysed, and how, is read back from results.jsonl.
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
  // Indexed by camera id, so 8 entries are needed for id 7. The ASSERT in the loop checks the id
  // before it is used as an index.
  int lines_of[8] = {};
  for (const nlohmann::json& line : read_results(out() / "results.jsonl")) {
    const int id = line["camera"];
    ASSERT_TRUE(id == 1 || id == 7) << line;
    ++lines_of[id];
    // Only camera 7 is tracked, so only its objects may carry a track_id. Reading entry 0 requires
    // that each result line holds at least one object.
    EXPECT_EQ(line["objects"][0].contains("track_id"), id == 7);
  }
  // The videos have 6 and 3 frames, both more than 2, so the count comes from the limit and not
  // from the end of a video. With the file's limit of 4 the counts would be 4 and 3. The limit
  // holds for each camera, not for the sum.
  EXPECT_EQ(lines_of[1], 2);  // --max-frames 2 beat the file's 4
  EXPECT_EQ(lines_of[7], 2);
}

}  // namespace
}  // namespace framelens::app
