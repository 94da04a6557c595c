// framelens check-models on the shared sample models, and on real models in the wrong places;
// and a run whose models the library refuses, which then prints the same check.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/program_runner.h"
#include "support/shared_files.h"
#include "testkit/temp_dir.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using testing::run_program;

// The shared model's path as the program prints it (normal form), or empty when it is absent.
fs::path shared_model(const std::string& name) {
  // Tests find output lines by searching for the path's text, so the path needs the program's own
  // spelling: "a/./b" becomes "a/b". An empty path stays empty, which is what the presence check
  // tests.
  return framelens::testing::shared_file("models/" + name).lexically_normal();
}

// This has to be a macro used directly in a test body, because GTEST_SKIP returns from the
// function that contains it; in a helper it would leave only the helper. The first absent model
// skips the test, even one that the test itself doesn't use.
#define REQUIRE_SHARED_MODELS()                                                                  \
  for (const char* name :                                                                        \
       {"yolo-fastest-1.1-xl.cfg", "yolo-fastest-1.1-xl.weights", "yolov4.cfg",                  \
        "scrfd_2.5g_bnkps_shape640x640.onnx", "yolox_nano_yolov6io_416.onnx"}) {                 \
    if (shared_model(name).empty()) {                                                            \
      GTEST_SKIP() << "needs " << (framelens::testing::shared_dir() / "models" / name).string(); \
    }                                                                                            \
  }

// The line of `out` that starts with `path`, or empty.
std::string line_of(const std::string& out, const fs::path& path) {
  // The " (" that follows the path in the output keeps a path from matching a longer one: "m/a.cfg
  // (" isn't found in "m/a.cfg.old (".
  const std::size_t start = out.find(path.string() + " (");
  if (start == std::string::npos) return "";
  // On a last line with no newline, find gives npos, and the count stays so large that substr
  // stops at the end of the text.
  return out.substr(start, out.find('\n', start) - start);
}

// GoogleTest builds a new fixture object for each test, so each test, and each parameter case, has
// its own temporary folder.
class CheckModelsModelTest : public ::testing::Test {
 protected:
  // The arguments are taken by value so that the subcommand can be put in front without changing
  // the caller's list. Tests of an ordinary run call run_program themselves, since this would turn
  // them into a check.
  testing::ProgramRun check(std::vector<std::string> args) {
    args.insert(args.begin(), "check-models");
    return run_program(args, dir.path());
  }
  framelens::testing::TempDir dir;
};

// The small yolo-fastest network stands under the yolov4 names here, so 320x320 and 3693964 bytes
// belong to it. The real YOLOv4 cfg, checked at the end, gives 608x608.
TEST_F(CheckModelsModelTest, SharedModelsAreAllUsableWithTheirInputSizes) {
  REQUIRE_SHARED_MODELS();
  // Laid out as a models folder, the way a run and scripts/get-models.sh lay them out.
  const fs::path models = dir.path() / "models";
  fs::create_directories(models / "cfg");
  framelens::testing::link_file(shared_model("yolo-fastest-1.1-xl.cfg"),
                                models / "cfg" / "yolov4.cfg");
  framelens::testing::link_file(shared_model("yolo-fastest-1.1-xl.weights"),
                                models / "yolov4.weights");
  framelens::testing::link_file(shared_model("scrfd_2.5g_bnkps_shape640x640.onnx"),
                                models / "scrfd_2.5g_bnkps_shape640x640.onnx");
  framelens::testing::link_file(shared_model("yolox_nano_yolov6io_416.onnx"),
                                models / "parking_lot.onnx");
  // Only the folder is given, so the program has to find each file, and the role it plays, from
  // its place and name in that folder.
  const auto run = check({"--models", models.string()});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(line_of(run.out, models / "cfg" / "yolov4.cfg")
                .find("(darknet cfg): OK: darknet network, input 320x320, 80 classes"),
            std::string::npos)
      << run.out;
  // This is the same byte count that the truncated-weights test expects the cfg to need, so the
  // file fits its network exactly.
  EXPECT_NE(
      line_of(run.out, models / "yolov4.weights").find("(darknet weights): OK: 3693964 bytes"),
      std::string::npos)
      << run.out;
  EXPECT_NE(line_of(run.out, models / "scrfd_2.5g_bnkps_shape640x640.onnx")
                .find("(face model): OK: SCRFD face model, input 640x640, 1 class (face) with 5 "
                      "landmarks, 3 strides, 2 anchors per cell"),
            std::string::npos)
      << run.out;
#ifdef FRAMELENS_LIBRARY_HAS_XNNPACK
  // getenv gives null only for an unset variable, so any chosen engine skips these checks and
  // leaves the rest of the test in force.
  if (std::getenv("FRAMELENS_ENGINE") == nullptr) {
    // Every node of both shared networks maps onto the XNNPACK engine.
    for (const char* onnx : {"scrfd_2.5g_bnkps_shape640x640.onnx", "parking_lot.onnx"}) {
      EXPECT_NE(
          line_of(run.out, models / onnx).find("; runs on XNNPACK (every node maps onto XNNPACK)"),
          std::string::npos)
          << run.out;
    }
  }
#endif
  // The 3549 rows are the cells of three grids at strides 8, 16 and 32: 52x52 + 26x26 + 13x13 =
  // 2704 + 676 + 169. The 85 columns are 4 for the box, 1 for objectness and 80 for the classes.
  EXPECT_NE(line_of(run.out, models / "parking_lot.onnx")
                .find("(parking model): OK: YOLOv6 model, input 416x416, 80 classes, output "
                      "[1, 3549, 85]"),
            std::string::npos)
      << run.out;

  // The real YOLOv4 description: its input, and its weights size (none is shared).
  const auto yolov4 = check({"--yolo-cfg", shared_model("yolov4.cfg").string()});
  // A cfg given without weights still passes.
  EXPECT_EQ(yolov4.exit_code, 0) << yolov4.out;
  EXPECT_NE(yolov4.out.find("OK: darknet network, input 608x608, 80 classes, 3 detection layers"),
            std::string::npos)
      << yolov4.out;
#ifdef FRAMELENS_LIBRARY_HAS_XNNPACK
  if (std::getenv("FRAMELENS_ENGINE") == nullptr) {
    // Every layer of YOLOv4 maps onto the XNNPACK engine.
    EXPECT_NE(yolov4.out.find("; runs on XNNPACK (every layer maps onto XNNPACK)"),
              std::string::npos)
        << yolov4.out;
  }
#endif
}

struct MisplacedModel {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* what;
  const char* option;
  const char* shared_name;  // the real model given in the wrong role
  // Fragments that must all be in the file's one output line; each is searched from the start of
  // the line, so their order isn't checked.
  std::vector<std::string> expected;
};

// Test names and messages show the case's name.
void PrintTo(const MisplacedModel& wrong, std::ostream* out) {
  *out << wrong.what;
}

class CheckModelsMisplacedTest : public CheckModelsModelTest,
                                 public ::testing::WithParamInterface<MisplacedModel> {};

// A wrong model must give exit code 2 and a line under its own path. The line is asserted first,
// so that a missing one fails once with the whole output and not once per fragment.
TEST_P(CheckModelsMisplacedTest, LineNamesTheFileTheExpectationAndWhatWasFound) {
  REQUIRE_SHARED_MODELS();
  const MisplacedModel& wrong = GetParam();
  const fs::path path = shared_model(wrong.shared_name);
  const auto run = check({wrong.option, path.string()});
  EXPECT_EQ(run.exit_code, 2) << run.out;
  const std::string line = line_of(run.out, path);
  ASSERT_FALSE(line.empty()) << run.out;
  for (const std::string& text : wrong.expected) {
    EXPECT_NE(line.find(text), std::string::npos) << "expected \"" << text << "\" in: " << line;
  }
}

// The maps quoted for the face model follow from the 416 input of the file given: stride 8 leaves
// 416 / 8 = 52 cells a side. With 2 anchors per cell there are 2 x 1 score channels, 2 x 4 box
// channels and 2 x 10 landmark channels, five points of x and y.
INSTANTIATE_TEST_SUITE_P(
    Models, CheckModelsMisplacedTest,
    ::testing::Values(
        MisplacedModel{"scrfd_as_parking_model",
                       "--parking-model",
                       "scrfd_2.5g_bnkps_shape640x640.onnx",
                       {"(parking model): outputs [?, 2, ?, ?], [?, 2, ?, ?], [?, 2, ?, ?], "
                        "[?, 8, ?, ?]",
                        "but a YOLOv6 model has one output [1, N, 85]"}},
        MisplacedModel{"yolox_as_face_model",
                       "--face-model",
                       "yolox_nano_yolov6io_416.onnx",
                       {"(face model): output [1, 3549, 85] but an SCRFD model with five "
                        "landmarks has score, box and landmark outputs per stride",
                        "[1, 2, 52, 52], [1, 8, 52, 52] and [1, 20, 52, 52] maps"}},
        MisplacedModel{"weights_as_onnx_model",
                       "--face-model",
                       "yolo-fastest-1.1-xl.weights",
                       {"(face model): is not an ONNX model (malformed ONNX model",
                        "but it must be an SCRFD ONNX model with five landmarks"}},
        MisplacedModel{"onnx_as_darknet_cfg",
                       "--yolo-cfg",
                       "yolox_nano_yolov6io_416.onnx",
                       {"(darknet cfg): darknet cfg line"}}),
    [](const ::testing::TestParamInfo<MisplacedModel>& param_info) {
      return std::string(param_info.param.what);
    });

TEST_F(CheckModelsModelTest, TruncatedRealWeightsSayHowManyBytesTheCfgNeeds) {
  REQUIRE_SHARED_MODELS();
  const fs::path truncated = dir.path() / "truncated.weights";
  {
    std::ifstream in(shared_model("yolo-fastest-1.1-xl.weights"), std::ios::binary);
    // The first 1000000 of 3693964 bytes are kept, so the header at the start is intact and the
    // refusal comes from the length.
    std::string head(1000000, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    framelens::testing::write_file(truncated, head);
  }
  // The cfg goes along with the weights because the needed size is worked out from it.
  const auto run = check({"--yolo-cfg", shared_model("yolo-fastest-1.1-xl.cfg").string(),
                          "--yolo-weights", truncated.string()});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(line_of(run.out, truncated)
                .find("(darknet weights): darknet weights file has 1000000 bytes; the cfg needs "
                      "3693964"),
            std::string::npos)
      << run.out;
}

TEST_F(CheckModelsModelTest, RunWhoseModelsTheLibraryRefusesPrintsTheCheck) {
  REQUIRE_SHARED_MODELS();
  FRAMELENS_REQUIRE_SHARED_FILE(image, "media/parking_cctv_qengineering.jpg");
  const fs::path face_as_parking = shared_model("scrfd_2.5g_bnkps_shape640x640.onnx");
  const auto run = run_program({"--parking-model", face_as_parking.string(), "--parking", "--out",
                                (dir.path() / "out").string(), image.string()},
                               dir.path());
  EXPECT_EQ(run.exit_code, 2) << run.err;
  // Both the library's return code and the check that explains it are expected on the error
  // stream, the check's line indented by two spaces.
  EXPECT_NE(run.err.find("updatecam returned -1"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("the model check says:\n  " + face_as_parking.string() +
                         " (parking model): outputs [?, 2, ?, ?]"),
            std::string::npos)
      << run.err;
  // A refused model must end the run before a results file is created.
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "results.jsonl"));
}

// The real library refuses the real YOLOv4 network at 3072 x 3072 by its layer outputs; the
// check the run prints then names that limit rather than calling the files usable.
TEST_F(CheckModelsModelTest, RunWhoseCfgExceedsTheLibrarysLimitsNamesTheLimit) {
  REQUIRE_SHARED_MODELS();
  FRAMELENS_REQUIRE_SHARED_FILE(image, "media/dog.jpg");
  std::string cfg = testing::read_text(shared_model("yolov4.cfg"));
  for (const std::string key : {"width=", "height="}) {
    // The first match is replaced, with 3 being the length of "608": "width=608" becomes
    // "width=3072". A cfg spelled otherwise stops at the assert, before replace is handed npos.
    const std::size_t at = cfg.find(key + "608");
    ASSERT_NE(at, std::string::npos) << key;
    cfg.replace(at, key.size() + 3, key + "3072");
  }
  const fs::path big = dir.path() / "yolov4-3072.cfg";
  framelens::testing::write_file(big, cfg);
  // Weights of the size the network needs, so that only the limit stands in the way.
  std::string weights(257717640, '\0');
  // The header starts with three little-endian 32-bit numbers, major, minor and revision, so byte
  // 4 is the low byte of minor. From version 0.2 an 8-byte image counter follows: 12 + 8 = 20.
  // That leaves (257717640 - 20) / 4 = 64429405 floats, a count the larger input doesn't change,
  // as convolution weights don't depend on picture size.
  weights[4] = 2;  // version 0.2: a 20-byte header
  const fs::path weights_file = dir.path() / "yolov4.weights";
  framelens::testing::write_file(weights_file, weights);
  const auto run =
      run_program({"--yolo-cfg", big.string(), "--yolo-weights", weights_file.string(), "--objects",
                   "--out", (dir.path() / "out").string(), image.string()},
                  dir.path());
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_NE(run.err.find("updatecam returned -1"), std::string::npos) << run.err;
  // The text stops before the computed figure, so the test depends on the limit named below and
  // not on the exact total.
  EXPECT_NE(run.err.find(big.string() + " (darknet cfg): darknet cfg: the layers' outputs take "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("more than the 4.0 GiB a model may take"), std::string::npos) << run.err;
  // The separate check must refuse the same cfg, even without weights, so that it agrees with the
  // run.
  const auto checked = check({"--yolo-cfg", big.string()});
  EXPECT_EQ(checked.exit_code, 2) << checked.out;
}

}  // namespace
}  // namespace framelens::app
