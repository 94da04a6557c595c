// Reading the command line: sources, per-camera analyses, and the usage errors.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/options.h"
#include "framelens/version.h"
#include "support/command_line.h"

namespace framelens::app {
namespace {

using testing::camera;
using testing::parse;

// Checks what the parser makes of command lines, from sources and per-camera analyses to help,
// version and refusals. The tests pass arguments to the shared parse helper, which gives back
// options, an exit code and the text for each output stream. Options are present only when there
// is something to run: help and version leave them empty with kExitDone, a mistake leaves them
// empty with kExitSetupError and a message. The refusals are rows of BadCommandLine, run one by
// one through the parameterised OptionsRejects.
TEST(Options, BareSourceIsCameraOneWithTheDefaults) {
  const ParsedCommandLine parsed = parse({"--objects", "video.avi"});
  ASSERT_TRUE(parsed.options) << parsed.err_text;
  const Options& o = *parsed.options;
  ASSERT_EQ(o.cameras.size(), 1u);
  EXPECT_EQ(o.cameras[0].id, 1);
  EXPECT_EQ(o.cameras[0].source, "video.avi");
  EXPECT_TRUE(o.cameras[0].analyses.objects);
  EXPECT_FALSE(o.cameras[0].analyses.track);
  EXPECT_FALSE(o.cameras[0].analyses.faces);
  EXPECT_FALSE(o.cameras[0].analyses.parking);
  EXPECT_EQ(o.out_dir, "framelens-out");
  EXPECT_EQ(o.every, 1);
  EXPECT_EQ(o.max_frames, 0);
  EXPECT_FALSE(o.realtime);
  EXPECT_FALSE(o.annotate);
  EXPECT_TRUE(o.library_path.empty());
}

// Camera ids must be joined to a flag with an equals sign, as in --faces=2. If a flag took the
// next argument, the source would be lost and the run refused.
TEST(Options, AnalysisFlagsNeverTakeTheNextArgument) {
  // "--faces video.avi": video.avi is the source, not a camera list.
  const ParsedCommandLine parsed = parse({"--faces", "video.avi", "--parking"});
  ASSERT_TRUE(parsed.options) << parsed.err_text;
  EXPECT_EQ(parsed.options->cameras[0].source, "video.avi");
  EXPECT_TRUE(parsed.options->cameras[0].analyses.faces);
  EXPECT_TRUE(parsed.options->cameras[0].analyses.parking);
}

TEST(Options, CamerasAreRepeatableAndKeepEqualsSignsOfTheirSource) {
  const ParsedCommandLine parsed = parse(
      {"--camera", "2=rtsp://host/live?user=a&x=1", "--camera", "-5=0", "--objects", "lobby.mp4"});
  ASSERT_TRUE(parsed.options) << parsed.err_text;
  const Options& o = *parsed.options;
  ASSERT_EQ(o.cameras.size(), 3u);
  EXPECT_EQ(camera(o, 1).source, "lobby.mp4");
  EXPECT_EQ(camera(o, 2).source, "rtsp://host/live?user=a&x=1");
  EXPECT_EQ(camera(o, -5).source, "0");
  // Without ids, --objects applies to each camera, whether it came from --camera or as a bare
  // source.
  for (const CameraSpec& c : o.cameras) EXPECT_TRUE(c.analyses.objects);
}

TEST(Options, AnalysesCanBeChosenPerCamera) {
  // Each flag carries its own ids, and the three cameras end up with different sets. Camera 2, for
  // example, gets objects from --objects=2 and faces from --faces=2,3, but no tracking, since
  // --track names only 1 and --track-faces only 3.
  const ParsedCommandLine parsed =
      parse({"--camera", "1=a.avi", "--camera", "2=b.avi", "--camera", "3=c.jpg", "--track=1",
             "--faces=2,3", "--track-faces=3", "--parking=3", "--objects=2"});
  ASSERT_TRUE(parsed.options) << parsed.err_text;
  const Options& o = *parsed.options;
  const CameraAnalyses& a1 = camera(o, 1).analyses;
  const CameraAnalyses& a2 = camera(o, 2).analyses;
  const CameraAnalyses& a3 = camera(o, 3).analyses;
  EXPECT_TRUE(a1.objects && a1.track);  // --track implies --objects
  EXPECT_FALSE(a1.faces || a1.parking);
  EXPECT_TRUE(a2.objects && !a2.track && a2.faces && !a2.track_faces && !a2.parking);
  EXPECT_TRUE(!a3.objects && a3.faces && a3.track_faces && a3.parking);
}

TEST(Options, MinimumFaceSizeForAllCamerasOrOne) {
  // The size without an id goes to both cameras, and the one with the prefix 2: replaces it for
  // camera 2 alone. Width comes first, then height.
  const ParsedCommandLine parsed = parse({"--camera", "1=a.avi", "--camera", "2=b.avi", "--faces",
                                          "--min-face", "60,70", "--min-face", "2:100,120"});
  ASSERT_TRUE(parsed.options) << parsed.err_text;
  EXPECT_EQ(camera(*parsed.options, 1).analyses.min_face_width, 60);
  EXPECT_EQ(camera(*parsed.options, 1).analyses.min_face_height, 70);
  EXPECT_EQ(camera(*parsed.options, 2).analyses.min_face_width, 100);
  EXPECT_EQ(camera(*parsed.options, 2).analyses.min_face_height, 120);
}

TEST(Options, ModelsOutputAndFrameSettings) {
  // Each option has a value of its own, so two settings stored in each other's place would fail
  // the checks below. No file is opened by these expectations; the paths are compared as given.
  const ParsedCommandLine parsed = parse({"--models",
                                          "m",
                                          "--yolo-cfg",
                                          "a.cfg",
                                          "--yolo-weights",
                                          "a.weights",
                                          "--face-model",
                                          "f.onnx",
                                          "--parking-model",
                                          "p.onnx",
                                          "--out",
                                          "run1",
                                          "--annotate",
                                          "--every",
                                          "3",
                                          "--max-frames",
                                          "10",
                                          "--realtime",
                                          "--library",
                                          "lib/libframelens.so",
                                          "--objects",
                                          "v.avi"});
  ASSERT_TRUE(parsed.options) << parsed.err_text;
  const Options& o = *parsed.options;
  EXPECT_EQ(o.models_dir, "m");
  EXPECT_EQ(o.yolo_cfg, "a.cfg");
  EXPECT_EQ(o.yolo_weights, "a.weights");
  EXPECT_EQ(o.face_model, "f.onnx");
  EXPECT_EQ(o.parking_model, "p.onnx");
  EXPECT_EQ(o.out_dir, "run1");
  EXPECT_TRUE(o.annotate);
  EXPECT_EQ(o.every, 3);
  EXPECT_EQ(o.max_frames, 10);
  EXPECT_TRUE(o.realtime);
  EXPECT_EQ(o.library_path, "lib/libframelens.so");
}

TEST(Options, ConfidenceAndReconnectionSettings) {
  const ParsedCommandLine defaults = parse({"--objects", "v.avi"});
  ASSERT_TRUE(defaults.options) << defaults.err_text;
  EXPECT_EQ(defaults.options->min_confidence_percent, 0.0);
  EXPECT_EQ(defaults.options->reconnect_max_seconds, 30.0);
  // -1 is the default that stands for no limit, so it must stay apart from 0 and the positive
  // counts. A value of -2 is refused in the table further down.
  EXPECT_EQ(defaults.options->max_reconnects, -1);  // no limit
  // Percent and seconds both take fractions: 37.5 is a percentage, and 0.25 a quarter of a second.
  const ParsedCommandLine parsed = parse({"--objects", "--conf", "37.5", "--reconnect-max", "0.25",
                                          "--max-reconnects", "4", "rtsp://cam/live"});
  ASSERT_TRUE(parsed.options) << parsed.err_text;
  EXPECT_EQ(parsed.options->min_confidence_percent, 37.5);
  EXPECT_EQ(parsed.options->reconnect_max_seconds, 0.25);
  EXPECT_EQ(parsed.options->max_reconnects, 4);
}

TEST(Options, HelpShowsExamplesAndExitCodes) {
  const ParsedCommandLine parsed = parse({"--help"});
  // Help gives no options, just as a mistake does, so a caller has to look at the exit code to
  // tell the two apart. The text goes to out_text, and err_text stays empty.
  EXPECT_FALSE(parsed.options);
  EXPECT_EQ(parsed.exit_code, kExitDone);
  EXPECT_NE(parsed.out_text.find("Examples:"), std::string::npos);
  EXPECT_NE(parsed.out_text.find("Exit codes:"), std::string::npos);
  EXPECT_NE(parsed.out_text.find("3  a live camera gave up"), std::string::npos);
  EXPECT_NE(parsed.out_text.find("--camera ID=SOURCE"), std::string::npos);
  EXPECT_NE(parsed.out_text.find("--objects [=IDS]"), std::string::npos);
  EXPECT_TRUE(parsed.err_text.empty());
}

TEST(Options, HelpFitsOneHundredColumns) {
  // Both the main help and that of the check-models command are measured, since each prints a text
  // of its own.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"check-models", "--help"}}) {
    const ParsedCommandLine parsed = parse(args);
    ASSERT_EQ(parsed.exit_code, kExitDone) << parsed.err_text;
    std::istringstream lines(parsed.out_text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      ++count;
      // The length is counted in bytes, so a character that takes several bytes in UTF-8 counts
      // more than once towards the 100.
      EXPECT_LE(line.size(), 100u) << line;
    }
    // Without this, an empty or nearly empty help would pass, because the loop would have no long
    // line to object to.
    EXPECT_GT(count, 10) << args[0];
  }
  // A long description goes on under its own column, its words whole and in order.
  const std::string help = parse({"--help"}).out_text;
  // The width of the option column: continued lines start after 30 spaces. The expected text below
  // spans two line breaks, so it fails if the column moves or a word wraps elsewhere.
  const std::string column(30, ' ');
  EXPECT_NE(help.find("again from the start when they end,\n" + column +
                      "frame numbers counting on, until --max-frames (live sources are not\n" +
                      column + "looped)\n"),
            std::string::npos)
      << help;
}

TEST(Options, VersionIsTheLibraryVersion) {
  const ParsedCommandLine parsed = parse({"--version"});
  EXPECT_FALSE(parsed.options);
  EXPECT_EQ(parsed.exit_code, kExitDone);
  const std::string expected = "framelens " + std::to_string(FRAMELENS_VERSION_MAJOR) + "." +
                               std::to_string(FRAMELENS_VERSION_MINOR) + "." +
                               std::to_string(FRAMELENS_VERSION_PATCH);
  EXPECT_EQ(parsed.out_text, expected + "\n");
  // Drops the 10 characters of "framelens ", nine letters and a space, which leaves the bare
  // version. This ties the version string to the three separate numbers, so that changing one
  // without the other fails.
  EXPECT_EQ(std::string(FRAMELENS_VERSION_STRING), expected.substr(10));
}

// One refused command line. The test name becomes part of the GoogleTest name, so it has to be
// unique in the table and made of letters and digits. The message is only a part of the expected
// text, so wording around it may change.
struct BadCommandLine {
  std::string test_name;
  std::vector<std::string> args;
  std::string message;
};

// GoogleTest finds this function by argument type when it prints a parameter, so it must stay in
// the same namespace as the struct. Without it, a failure would show the raw bytes of the struct
// instead of a name.
void PrintTo(const BadCommandLine& bad, std::ostream* out) {
  *out << bad.test_name;
}

// Empty because the base class already supplies GetParam; it exists to give the test and its table
// a common name.
class OptionsRejects : public ::testing::TestWithParam<BadCommandLine> {};

// Holds each refusal to the same contract: no options, the setup error code, the reason in
// err_text and nothing in out_text.
TEST_P(OptionsRejects, WithAMessageAndTheUsageExitCode) {
  const ParsedCommandLine parsed = parse(GetParam().args);
  EXPECT_FALSE(parsed.options);
  EXPECT_EQ(parsed.exit_code, kExitSetupError);
  // Searching backwards from position 0 can match only at the start, so this means that the text
  // begins with the program name.
  EXPECT_EQ(parsed.err_text.rfind("framelens: ", 0), 0u) << parsed.err_text;
  EXPECT_NE(parsed.err_text.find(GetParam().message), std::string::npos) << parsed.err_text;
  EXPECT_TRUE(parsed.out_text.empty());
}

// Each row should hold one mistake, with the rest of its command line complete, or another refusal
// could come first. CameraTwice relies on the bare a.avi also being camera 1. The 20-digit frame
// count does not fit in 64 bits, yet it must be reported as out of range and not as no number. The
// text inf, which the C++ number functions can read as infinity, must be refused as not a number.
INSTANTIATE_TEST_SUITE_P(
    BadArguments, OptionsRejects,
    ::testing::Values(
        BadCommandLine{"NoSource", {"--objects"}, "no source"},
        BadCommandLine{"UnknownOption", {"--bogus", "v.avi"}, "--bogus"},
        BadCommandLine{"TwoBareSources", {"a.avi", "b.avi", "--objects"}, "b.avi"},
        BadCommandLine{"NothingToAnalyse", {"v.avi"}, "camera 1 has nothing to analyse"},
        BadCommandLine{
            "UnknownCameraInFlag", {"--camera", "2=b.avi", "--objects=1"}, "there is no camera 1"},
        BadCommandLine{"FlagValueNotAnId", {"--objects=front", "v.avi"}, "expected camera ids"},
        BadCommandLine{
            "CameraIdNotANumber", {"--camera", "x=b.avi", "--objects"}, "expected ID=SOURCE"},
        BadCommandLine{
            "CameraWithoutSource", {"--camera", "3=", "--objects"}, "expected ID=SOURCE"},
        BadCommandLine{"CameraTwice",
                       {"--camera", "1=b.avi", "--objects", "a.avi"},
                       "camera 1 is given twice"},
        BadCommandLine{"EveryZero", {"--every", "0", "--objects", "v.avi"}, "--every"},
        BadCommandLine{
            "NegativeMaxFrames", {"--max-frames", "-1", "--objects", "v.avi"}, "--max-frames"},
        BadCommandLine{
            "MinFaceForm", {"--min-face", "60x70", "--faces", "v.avi"}, "expected W,H or ID:W,H"},
        BadCommandLine{"MinFaceUnknownCamera",
                       {"--min-face", "4:60,70", "--faces", "v.avi"},
                       "there is no camera 4"},
        BadCommandLine{"EmptyOutputFolder", {"--out", "", "--objects", "v.avi"}, "output folder"},
        BadCommandLine{"MaxFramesNotANumber",
                       {"--max-frames", "abc", "--objects", "v.avi"},
                       "--max-frames: abc is not a whole number"},
        BadCommandLine{"MaxFramesFraction",
                       {"--max-frames", "2.5", "--objects", "v.avi"},
                       "--max-frames: 2.5 is not a whole number"},
        BadCommandLine{"EveryOutOfRange",
                       {"--every", "0", "--objects", "v.avi"},
                       "--every: 0 is outside 1..2147483647"},
        BadCommandLine{"MaxFramesBeyondRange",
                       {"--max-frames", "99999999999999999999", "--objects", "v.avi"},
                       "is outside 0.."},
        BadCommandLine{"ConfNotANumber",
                       {"--conf", "high", "--objects", "v.avi"},
                       "--conf: high is not a number"},
        BadCommandLine{"ConfAboveHundred",
                       {"--conf", "101", "--objects", "v.avi"},
                       "--conf: 101 is outside 0..100"},
        BadCommandLine{"ConfInfinite", {"--conf", "inf", "--objects", "v.avi"}, "is not a number"},
        BadCommandLine{"ReconnectMaxZero",
                       {"--reconnect-max", "0", "--objects", "v.avi"},
                       "--reconnect-max: 0 is outside"},
        BadCommandLine{"MaxReconnectsNegative",
                       {"--max-reconnects", "-2", "--objects", "v.avi"},
                       "--max-reconnects: -2 is outside"}),
    [](const ::testing::TestParamInfo<BadCommandLine>& case_info) {
      // Names each test after its row instead of its index, so a failure can be found, and run
      // alone, by name.
      return case_info.param.test_name;
    });

}  // namespace
}  // namespace framelens::app
