// Whole runs on local live cameras, MJPEG over HTTP and RTSP (GStreamer's RTSP server), that
// drop, freeze, never come back or are interrupted while frozen: a table of cases, each with
// its exit code, the frames the results number and the summary's figures.
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_program.h"
#include "support/mjpeg_server.h"
#include "support/rtsp_server.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using testing::read_results;

enum class Protocol { mjpeg, rtsp };
enum class Failure { drop, stall, never_back, interrupted_stall };

struct LiveCase {
  std::string name;
  Protocol protocol;
  Failure failure;
  int connections;     // that the server gives before its port stays closed
  int per_connection;  // frames each connection gets
  std::vector<std::string> args;
  int exit_code;
  long long losses;
  double min_lost_seconds;
  bool gave_up;
};

void PrintTo(const LiveCase& c, std::ostream* out) {
  *out << c.name;
}

// A stalled connection stays frozen this long: longer than any case waits for it, except where
// it is meant to thaw and be cut.
constexpr double kLongStall = 30.0;

class LiveSourcesTest : public testing::FakeProgramTest,
                        public ::testing::WithParamInterface<LiveCase> {};

TEST_P(LiveSourcesTest, FramesAndSummaryTellWhatTheSourceDid) {
#if defined(__MINGW32__)
  GTEST_SKIP() << "the mingw-w64 build's OpenCV has no FFmpeg: it reads no network streams";
#endif
  const LiveCase& c = GetParam();
  const fs::path frames =
      testing::write_connection_frames(dir.path() / "frames", c.connections, c.per_connection);
  const bool stall = c.failure == Failure::stall || c.failure == Failure::interrupted_stall ||
                     (c.failure == Failure::never_back && c.protocol == Protocol::mjpeg);
  // A stall that is to end thaws after 2 s, past the 1 s stall timeout of those cases.
  const double stall_seconds = c.failure == Failure::stall ? 2.0 : kLongStall;
  std::unique_ptr<testing::MjpegServer> mjpeg;
  std::unique_ptr<testing::RtspServer> rtsp;
  std::string url;
  std::string shown;
  if (c.protocol == Protocol::mjpeg) {
    testing::MjpegServerSettings settings;
    settings.frames = frames;
    settings.per_connection = c.per_connection;
    settings.connections = c.connections;
    settings.stall = stall;
    settings.stall_seconds = stall_seconds;
    mjpeg = std::make_unique<testing::MjpegServer>(settings);
    url = shown = mjpeg->url();
  } else {
    testing::RtspServerSettings settings;
    settings.frames = frames;
    settings.per_connection = c.per_connection;
    settings.connections = c.connections;
    settings.stall = stall;
    settings.stall_seconds = stall_seconds;
    settings.user = "viewer";
    settings.password = "s3cret-pw";
    rtsp = std::make_unique<testing::RtspServer>(settings);
    url = rtsp->url();
    shown = rtsp->shown_url();
  }

  const int served = c.failure == Failure::never_back || c.failure == Failure::interrupted_stall
                         ? c.per_connection
                         : c.connections * c.per_connection;
  std::vector<std::string> args = {"--objects", "--reconnect-max", "0.2", "--camera", "3=" + url};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // A source that comes back ends with the last frame the server has.
  if (c.failure == Failure::drop || c.failure == Failure::stall) {
    args.insert(args.end(), {"--max-frames", std::to_string(served)});
  }
  testing::ProgramRun run;
  if (c.failure == Failure::interrupted_stall) {
    const std::vector<std::string> common = {"--library",       FAKE_LIBRARY_PATH, "--models",
                                             models().string(), "--out",           out().string()};
    args.insert(args.begin(), common.begin(), common.end());
    // Ctrl-C once every frame is in, while the stream is frozen.
    run = testing::run_program_interrupted(args, dir.path(), {}, out() / "results.jsonl",
                                           static_cast<std::size_t>(c.per_connection));
    // Obeyed at once, not after the stall timeout (10 s by default) or FFmpeg's own 30 s.
    EXPECT_LT(run.seconds_after_signal, 5.0) << run.err;
    EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
  } else {
    run = run_fake(args);
  }
  ASSERT_EQ(run.exit_code, c.exit_code) << run.err;

  // Every frame the server sent, numbered on across the losses: none twice, none left out.
  const auto lines = read_results(out() / "results.jsonl");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(served)) << run.err;
  std::map<int, int> frames_by_width;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["frame"], i);
    ++frames_by_width[lines[i]["width"].get<int>()];
  }
  for (const auto& [width, count] : frames_by_width) {
    EXPECT_EQ(count, c.per_connection) << "width " << width;
  }

  const nlohmann::json camera = summary()["cameras"][0];
  EXPECT_EQ(camera["live"], true);
  EXPECT_EQ(camera["losses"], c.losses) << run.err;
  EXPECT_GE(camera["lost_seconds"].get<double>(), c.min_lost_seconds) << run.err;
  EXPECT_EQ(camera["gave_up"], c.gave_up);
  if (c.failure == Failure::stall) {
    EXPECT_NE(run.err.find("lost after frame " + std::to_string(c.per_connection - 1) +
                           " (no frame for "),
              std::string::npos)
        << run.err;
  }
  // The credentials are shown as ***, never as they are.
  EXPECT_NE(run.err.find("camera 3: stream " + shown), std::string::npos) << run.err;
  EXPECT_EQ(camera["source"], shown);
  EXPECT_EQ(run.err.find("s3cret-pw"), std::string::npos) << run.err;
  EXPECT_EQ(testing::read_text(out() / "summary.json").find("s3cret-pw"), std::string::npos);
  // FFmpeg's own log lines stay off.
  EXPECT_EQ(run.err.find(" @ 0x"), std::string::npos) << run.err;
}

// The stall timeout of 1 s keeps the cases short; a stall that ends lasts 2 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiveSourcesTest,
    ::testing::Values(
        LiveCase{"MjpegDrop", Protocol::mjpeg, Failure::drop, 2, 12, {}, 0, 1, 0.4, false},
        LiveCase{"MjpegStall",
                 Protocol::mjpeg,
                 Failure::stall,
                 2,
                 12,
                 {"--stall-timeout", "1"},
                 0,
                 1,
                 2.0,
                 false},
        LiveCase{"MjpegNeverBack",
                 Protocol::mjpeg,
                 Failure::never_back,
                 1,
                 8,
                 {"--stall-timeout", "1", "--max-reconnects", "2"},
                 3,
                 1,
                 1.0,
                 true},
        LiveCase{"MjpegCtrlCDuringAStall",
                 Protocol::mjpeg,
                 Failure::interrupted_stall,
                 1,
                 8,
                 {},
                 0,
                 0,
                 0.0,
                 false},
        LiveCase{"RtspDrop", Protocol::rtsp, Failure::drop, 2, 24, {}, 0, 1, 0.4, false},
        LiveCase{"RtspStall",
                 Protocol::rtsp,
                 Failure::stall,
                 2,
                 24,
                 {"--stall-timeout", "1"},
                 0,
                 1,
                 2.0,
                 false},
        LiveCase{"RtspNeverBack",
                 Protocol::rtsp,
                 Failure::never_back,
                 1,
                 24,
                 {"--max-reconnects", "2"},
                 3,
                 1,
                 0.2,
                 true},
        LiveCase{"RtspCtrlCDuringAStall",
                 Protocol::rtsp,
                 Failure::interrupted_stall,
                 1,
                 24,
                 {},
                 0,
                 0,
                 0.0,
                 false}),
    [](const ::testing::TestParamInfo<LiveCase>& case_info) { return case_info.param.name; });

// FFmpeg's own lines ("[tcp @ 0x...] Connection to tcp://... failed") are off unless --verbose.
using FfmpegLogTest = testing::FakeProgramTest;

TEST_F(FfmpegLogTest, LinesOnlyWithVerbose) {
#if defined(__MINGW32__)
  GTEST_SKIP() << "the mingw-w64 build's OpenCV has no FFmpeg: it reads no network streams";
#endif
  const std::string url = "http://127.0.0.1:9/video.mjpg";  // discard: nothing answers
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "--verbose" : "quiet");
    std::vector<std::string> args = {"--objects", "--overwrite", url};
    if (verbose) args.insert(args.begin(), "--verbose");
    const auto run = run_fake(args);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find("cannot open stream " + url), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(" @ 0x") != std::string::npos, verbose) << run.err;
  }
}

}  // namespace
}  // namespace framelens::app
