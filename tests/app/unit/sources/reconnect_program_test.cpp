// Whole runs on a local MJPEG-over-HTTP camera that drops: the camera reconnects, its frames
// are numbered on without repeats, its library context lives on, the losses are summed up; a
// camera that never comes back ends with its own exit code.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_program.h"
#include "support/mjpeg_server.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using testing::read_results;
using ReconnectProgramTest = testing::FakeProgramTest;

TEST_F(ReconnectProgramTest, AStreamThatDropsTwiceComesBackAndGoesOn) {
  if (const std::string why = testing::MjpegServer::unavailable_reason(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const int per_connection = 12;
  testing::MjpegServerSettings settings;
  settings.frames = testing::write_connection_frames(dir.path() / "frames", 3, per_connection);
  settings.per_connection = per_connection;
  settings.connections = 3;
  settings.down_seconds = 0.5;
  testing::MjpegServer server(settings);
  const auto run = run_fake({"--track", "--track-faces", "--reconnect-max", "0.2", "--max-frames",
                             std::to_string(3 * per_connection), "--camera", "4=" + server.url()});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  const auto lines = read_results(out() / "results.jsonl");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(3 * per_connection)) << run.err;
  std::map<int, int> frames_by_width;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Frame numbers go on across the losses, none twice, none left out.
    EXPECT_EQ(lines[i]["frame"], i);
    ++frames_by_width[lines[i]["width"].get<int>()];
    // The library context lived on: the face track of the first frames is reported after each
    // reconnection too (a new context would hold it back for a frame again).
    EXPECT_EQ(lines[i]["faces"].size(), i == 0 ? 0u : 1u) << "frame " << i;
  }
  EXPECT_EQ(frames_by_width,
            (std::map<int, int>{{64, per_connection}, {80, per_connection}, {96, per_connection}}));
  // initcam and updatecam ran once: the stand-in says so once per updatecam.
  EXPECT_EQ(run.out.find("init ImgProcessing"), run.out.rfind("init ImgProcessing")) << run.out;

  const std::string name = "camera 4: stream " + server.url();
  EXPECT_NE(run.err.find(name + ": lost after frame " + std::to_string(per_connection - 1)),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(name + ": lost after frame " + std::to_string(2 * per_connection - 1)),
            std::string::npos);
  EXPECT_NE(run.err.find(name + ": back after "), std::string::npos);
  EXPECT_NE(run.err.find("frames go on from " + std::to_string(2 * per_connection)),
            std::string::npos);

  const nlohmann::json camera = summary()["cameras"][0];
  EXPECT_EQ(camera["live"], true);
  EXPECT_EQ(camera["losses"], 2);
  // Each time the port stayed closed for half a second.
  EXPECT_GE(camera["lost_seconds"].get<double>(), 2 * 0.4);
  EXPECT_EQ(camera["gave_up"], false);
  EXPECT_NE(run.err.find("live source"), std::string::npos);
  EXPECT_NE(run.err.find("connected"), std::string::npos);
}

TEST_F(ReconnectProgramTest, AStreamThatNeverComesBackEndsTheCameraWithItsExitCode) {
  if (const std::string why = testing::MjpegServer::unavailable_reason(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  testing::MjpegServerSettings settings;
  settings.frames = testing::write_connection_frames(dir.path() / "frames", 1, 8);
  settings.per_connection = 8;
  settings.connections = 1;
  testing::MjpegServer server(settings);
  const auto run =
      run_fake({"--objects", "--reconnect-max", "0.1", "--max-reconnects", "2", server.url()});
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_EQ(read_results(out() / "results.jsonl").size(), 8u);
  EXPECT_NE(run.err.find("given up after 2 failed reconnect attempts (--max-reconnects 2)"),
            std::string::npos)
      << run.err;
  const nlohmann::json camera = summary()["cameras"][0];
  EXPECT_EQ(camera["losses"], 1);
  EXPECT_EQ(camera["gave_up"], true);
  EXPECT_NE(run.err.find("gave up"), std::string::npos);
}

TEST_F(ReconnectProgramTest, AFileThatEndsIsNoLoss) {
  testing::write_video(media("clip.avi"), 4, 64, 48, 10.0);
  const auto run = run_fake({"--objects", "--max-reconnects", "0", media("clip.avi").string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const nlohmann::json camera = summary()["cameras"][0];
  EXPECT_EQ(camera["live"], false);
  EXPECT_EQ(camera["losses"], 0);
  EXPECT_EQ(run.err.find("lost"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("live source"), std::string::npos);  // no table of connections
}

}  // namespace
}  // namespace framelens::app
