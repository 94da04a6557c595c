// Whole runs of the program over objects the stand-in library is told to find frame by frame
// (FAKE_FRAMELENS_DETECT_SCRIPT), on a clip of 200 x 100 pixels, and the table of options the
// program refuses before any frame.
#ifndef FRAMELENS_TESTS_APP_SUPPORT_SCRIPTED_OBJECTS_PROGRAM_H
#define FRAMELENS_TESTS_APP_SUPPORT_SCRIPTED_OBJECTS_PROGRAM_H

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_program.h"
#include "testkit/temp_dir.h"

namespace framelens::app::testing {

// Options the program refuses (exit code 2) with a message that holds message_part.
struct RefusedOptions {
  std::vector<std::string> args;
  std::string message_part;
};

class ScriptedObjectsProgramTest : public FakeProgramTest {
 protected:
  // A clip of frames frames of 200 x 100 pixels at 10 per second.
  std::filesystem::path clip(int frames) {
    return write_video(media("clip.avi"), frames, 200, 100, 10.0);
  }

  // The program with args and then a clip of one frame per line of the script, each line giving
  // the objects detect finds in that frame ("x y w h class track permille" groups separated
  // by ';').
  ProgramRun run_scripted(const std::vector<std::string>& script, std::vector<std::string> args) {
    std::string text;
    for (const std::string& line : script) text += line + "\n";
    framelens::testing::write_file(dir.path() / "detect.txt", text);
    args.push_back(clip(static_cast<int>(script.size())).string());
    return run_fake(args, {{"FAKE_FRAMELENS_DETECT_SCRIPT", (dir.path() / "detect.txt").string()}});
  }

  // Each case's args, then a clip of two frames: refused with its message.
  void expect_refused(const std::vector<RefusedOptions>& cases) {
    const std::string clip_path = clip(2).string();
    for (const RefusedOptions& c : cases) {
      std::vector<std::string> args = c.args;
      args.push_back(clip_path);
      const auto run = run_fake(args);
      EXPECT_EQ(run.exit_code, 2) << c.message_part;
      EXPECT_NE(run.err.find(c.message_part), std::string::npos) << run.err;
    }
  }
};

}  // namespace framelens::app::testing

#endif  // FRAMELENS_TESTS_APP_SUPPORT_SCRIPTED_OBJECTS_PROGRAM_H
