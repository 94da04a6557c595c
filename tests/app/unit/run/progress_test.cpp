// The progress display: lines fitted to the terminal's width, the state each camera ended in,
// and messages printed above the redrawn lines.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/progress.h"

namespace framelens::app {
namespace {

TEST(ProgressLine, FitsEveryWidthDroppingTheLeastUsefulPartsFirst) {
  struct Case {
    std::size_t columns;
    std::string line;
  };
  // Camera 12, 10 of 40 frames in 2 s, interrupted.
  const Case cases[] = {
      {0, "camera 12 [######..................] 10/40 frames  5.0 fps  0:06 left  interrupted"},
      {83, "camera 12 [######..................] 10/40 frames  5.0 fps  0:06 left  interrupted"},
      {82, "camera 12 [####............] 10/40 frames  5.0 fps  0:06 left  interrupted"},
      {72, "camera 12 [##........] 10/40 frames  5.0 fps  0:06 left  interrupted"},
      {68, "camera 12 10/40 frames  5.0 fps  0:06 left  interrupted"},
      {50, "camera 12 10/40 frames  5.0 fps  interrupted"},
      {40, "camera 12 10/40 frames  interrupted"},
      {34, "camera 12 10/40  interrupted"},
      {20, "camera 12 10/40  in"},  // cut, but never wrapped
      {1, ""},
  };
  for (const Case& c : cases) {
    const std::string line = fitted_progress_line(12, 10, 40, 2.0, true, "interrupted", c.columns);
    EXPECT_EQ(line, c.line) << c.columns;
    if (c.columns > 0) {
      EXPECT_LT(line.size(), c.columns);
    }
  }
}

TEST(ProgressLine, UnknownLengthsAndFinishedCameras) {
  EXPECT_EQ(fitted_progress_line(4, 7, -1, 1.0, true, "", 50), "camera 4  7 frames  7.0 fps");
  EXPECT_EQ(fitted_progress_line(4, 7, -1, 1.0, true, "gave up", 30),
            "camera 4  7 frames  gave up");
  EXPECT_EQ(fitted_progress_line(3, 24, 24, 2.0, true, "done", 51),
            "camera 3 [##########] 24/24 frames  12.0 fps  done");
  EXPECT_EQ(fitted_progress_line(3, 24, 24, 2.0, true, "done", 50),
            "camera 3 24/24 frames  12.0 fps  done");
}

TEST(ProgressLine, StatesHaveTheirWords) {
  EXPECT_STREQ(camera_state_name(CameraState::running), "");
  EXPECT_STREQ(camera_state_name(CameraState::done), "done");
  EXPECT_STREQ(camera_state_name(CameraState::interrupted), "interrupted");
  EXPECT_STREQ(camera_state_name(CameraState::gave_up), "gave up");
  EXPECT_STREQ(camera_state_name(CameraState::failed), "failed");
}

// Splits a terminal stream at its line ends, dropping the control sequences.
std::vector<std::string> visible_lines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      // ESC [ digits letter
      i += 2;
      while (i < text.size() && (text[i] < 'A' || text[i] > 'z')) ++i;
      continue;
    }
    if (text[i] == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += text[i];
    }
  }
  return lines;
}

TEST(ProgressReporter, TerminalLinesFitItsWidthAndSayHowEachCameraEnded) {
  CameraProgress interrupted;
  interrupted.camera = 1;
  interrupted.expected = 400;
  interrupted.analysed = 123;
  interrupted.state = CameraState::interrupted;
  interrupted.finished = true;
  CameraProgress done;
  done.camera = 22;
  done.expected = 9;
  done.analysed = 9;
  done.state = CameraState::done;
  done.finished = true;
  // Ten seconds in, so that the rates read as a real run's.
  interrupted.started = done.started = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  std::ostringstream out;
  {
    ProgressReporter reporter({&interrupted, &done}, out, true, std::chrono::seconds(5),
                              [] { return std::size_t{50}; });
    reporter.print("framelens: camera 1: stream lost after frame 122; reconnecting in 1 s");
    reporter.stop();
  }
  const std::string text = out.str();
  EXPECT_NE(text.find("camera 1 123/400 frames"), std::string::npos) << text;
  EXPECT_NE(text.find("interrupted\n"), std::string::npos);
  EXPECT_NE(text.find("camera 22 [##########] 9/9 frames  0.9 fps  done"), std::string::npos)
      << text;
  EXPECT_NE(text.find("done\n"), std::string::npos);
  EXPECT_NE(text.find("stream lost after frame 122"), std::string::npos);
  for (const std::string& line : visible_lines(text)) {
    if (line.rfind("camera", 0) == 0) {
      EXPECT_LT(line.size(), 50u) << line;
    }
  }
}

}  // namespace
}  // namespace framelens::app
