// framelens check-models on model files made here: each line names the file and its role, and
// says what the role expects and what the file holds; the exit code tells whether all are usable.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/onnx_graph_writer.h"
#include "support/program_runner.h"
#include "testkit/temp_dir.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using framelens::testing::fixed_dims;
using framelens::testing::onnx_reshape_model;
using testing::run_program;

// A darknet network of one 1x1 convolution (255 filters over 3 channels, with biases) and a
// [yolo] layer: 255 * 3 + 255 = 1020 parameters, so its weights file needs 20 + 4080 bytes.
constexpr char kSmallCfg[] =
    "[net]\nwidth=32\nheight=32\nchannels=3\n"
    "[convolutional]\nfilters=255\nsize=1\nactivation=linear\n"
    "[yolo]\nmask=0,1,2\nanchors=10,13,16,30,33,23\nclasses=80\nnum=3\n";
// Must stay equal to 20 + 1020 * 4 if kSmallCfg changes: the expected messages below spell out
// 4100, and the size table steps away from it by 4 bytes, which is one float32 parameter.
constexpr std::size_t kSmallWeightsBytes = 4100;

// A weights file of `bytes` bytes: version 0.2 (so a 20-byte header), then zeros.
std::string weights_of(std::size_t bytes) {
  // The zeros past the version stand for the rest of the header and for parameters of 0.0f, so one
  // fill gives a file of the right layout at whatever size a case asks for.
  std::string data(bytes, '\0');
  const std::int32_t version[3] = {0, 2, 0};
  // The copy is cut to the string's length, so asking for fewer than the 12 version bytes does not
  // write past its end. From 12 bytes up the whole version goes in.
  std::memcpy(data.data(), version, std::min(bytes, sizeof version));
  return data;
}

// An ONNX graph with one [1, 3, 640, 640] input and the given declared outputs.
std::string onnx_with_outputs(
    const std::vector<std::pair<std::string, std::vector<int64_t>>>& outputs) {
  // No node is added, so nothing in the graph computes the outputs it declares. That is enough for
  // the cases built on it, which expect a refusal worded in terms of the declared shapes.
  framelens::testing::OnnxGraphParts parts;
  parts.inputs.push_back(
      framelens::testing::onnx_value_info("images", fixed_dims({1, 3, 640, 640})));
  // Outputs are declared in the caller's order, and the order matters: the end-to-end case expects
  // its four shapes to be listed in just that sequence.
  for (const auto& [name, dims] : outputs) {
    parts.outputs.push_back(framelens::testing::onnx_value_info(name, fixed_dims(dims)));
  }
  return framelens::testing::onnx_model(parts);
}

// input [1, 3, h, w] scaled `layers` times, then as rows of 85 values: a parking model by its
// outputs, whose layer buffers grow with the input and the count.
std::string parking_chain_model(int64_t h, int64_t w, int layers) {
  framelens::testing::OnnxGraphParts parts;
  // A one-element gain of 1.0 broadcasts over the image, so a Mul leaves the shape as it was and
  // adds one more buffer of 3 * h * w floats.
  parts.initializers.push_back(framelens::testing::onnx_float_tensor("gain", {1}, {1.0f}));
  // The -1 lets Reshape work out the row count, which is whole only when 3 * h * w divides by 85.
  // The callers ensure it through the height: 680 is 8 * 85 and 4080 is 48 * 85.
  parts.initializers.push_back(framelens::testing::onnx_int64_tensor("rows", {1, -1, 85}));
  std::string from = "images";
  // A Mul reads what the one before it wrote: images gives scaled0, scaled0 gives scaled1, and so
  // on. Afterwards `from` names the last result, or still images when layers is 0, and the Reshape
  // takes it from there.
  for (int i = 0; i < layers; ++i) {
    const std::string to = "scaled" + std::to_string(i);
    parts.nodes.push_back(
        framelens::testing::onnx_node("Mul", {from, "gain"}, {to}, "mul" + std::to_string(i)));
    from = to;
  }
  // The node name r is part of what UsableFilesAreOkWithTheirInputSizeAndClasses expects in the
  // engine's explanation, so the two have to change together.
  parts.nodes.push_back(framelens::testing::onnx_node("Reshape", {from, "rows"}, {"outputs"}, "r"));
  parts.inputs.push_back(framelens::testing::onnx_value_info("images", fixed_dims({1, 3, h, w})));
  // The declared shape has to agree with what the Reshape yields: for h = 680 and w = 640 that is
  // 3 * 680 * 640 / 85 = 15360 rows.
  parts.outputs.push_back(
      framelens::testing::onnx_value_info("outputs", fixed_dims({1, 3 * h * w / 85, 85})));
  return framelens::testing::onnx_model(parts);
}

// What check-models says of a darknet network whose every layer maps onto the XNNPACK engine.
std::string engine_of_mapped_network() {
  // Exactly "opencv" changes the expected text; an unset variable or another value falls through
  // to what the build decides. The null test comes first because a std::string cannot be made from
  // a null pointer.
  const char* engine = std::getenv("FRAMELENS_ENGINE");
  if (engine && std::string(engine) == "opencv") return "runs on OpenCV (FRAMELENS_ENGINE=opencv)";
#ifdef FRAMELENS_LIBRARY_HAS_XNNPACK
  return "runs on XNNPACK (every layer maps onto XNNPACK)";
#else
  return "runs on OpenCV (the library is built without XNNPACK)";
#endif
}

// GoogleTest builds a new fixture for each test, so each gets its own directory and names such as
// small.cfg can be used again. The members are public because the lambdas in the WrongFile table
// call file() and read dir from outside the class.
class CheckModelsTest : public ::testing::Test {
 public:
  // Returns the full path because check-models prints the path it was given, and the tests search
  // the output for that same string.
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path path = dir.path() / name;
    framelens::testing::write_file(path, bytes);
    return path;
  }
  // Puts the subcommand ahead of the options and runs the program with the fixture's directory, so
  // a case lists just the options it is about.
  testing::ProgramRun check(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"check-models"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(all, dir.path());
  }
  framelens::testing::TempDir dir;
};

TEST_F(CheckModelsTest, UsableFilesAreOkWithTheirInputSizeAndClasses) {
  const fs::path cfg = file("small.cfg", kSmallCfg);
  const fs::path weights = file("small.weights", weights_of(kSmallWeightsBytes));
  // The arguments are height then width, while check-models prints width first: 680, 640 here
  // appears as "input 640x680" in the expected line.
  const fs::path parking = file("lot.onnx", parking_chain_model(680, 640, 1));
  const auto run = check({"--yolo-cfg", cfg.string(), "--yolo-weights", weights.string(),
                          "--parking-model", parking.string()});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // The search text runs from the path to the newline, so it also fails if something is added
  // after the engine's name. The 4100 in it is worked out from the cfg, not read from the weights
  // file.
  EXPECT_NE(run.out.find(cfg.string() +
                         " (darknet cfg): OK: darknet network, input 32x32, 80 classes, 1 "
                         "detection layers, needs a weights file of 4100 bytes; " +
                         engine_of_mapped_network() + "\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(weights.string() + " (darknet weights): OK: 4100 bytes"),
            std::string::npos)
      << run.out;
  // The graph's Reshape does not map onto the XNNPACK engine: the line says OpenCV and why.
  EXPECT_NE(run.out.find(parking.string() + " (parking model): OK: YOLOv6 model, input 640x680, "
                                            "80 classes, output [1, 15360, 85]; runs on OpenCV ("),
            std::string::npos)
      << run.out;
#ifdef FRAMELENS_LIBRARY_HAS_XNNPACK
  // With FRAMELENS_ENGINE set, the reason given for OpenCV may be the variable instead of the
  // Reshape, so the exact reason is looked for only when it is unset.
  if (std::getenv("FRAMELENS_ENGINE") == nullptr) {
    EXPECT_NE(run.out.find("(not every node maps onto XNNPACK: Reshape node 'r': "),
              std::string::npos)
        << run.out;
  }
#endif
}

// kSmallCfg at another input size.
std::string small_cfg_at(int side) {
  std::string cfg = kSmallCfg;
  // The two lines have to stand together in kSmallCfg in this form. If they do not, find gives
  // npos and replace throws std::out_of_range, so the test fails instead of checking a 32x32
  // network by mistake.
  const std::string from = "width=32\nheight=32";
  cfg.replace(cfg.find(from), from.size(),
              "width=" + std::to_string(side) + "\nheight=" + std::to_string(side));
  return cfg;
}

// The limits the library loads models within (network_limits.h, darknet_cfg.h), applied by
// check-models with the library's own code: each case names the exit code and the message.
TEST_F(CheckModelsTest, TheLibrarysLimitsTable) {
  // One channel of 3072x3072 floats takes 36 MiB. The convolution's 255 channels, the [yolo]
  // layer's 255 and the input's 3 make 513 * 36 MiB, about 18.0 GiB. At 1024 a channel takes 4 MiB
  // and the sum is about 2.0 GiB, under the limit of 4. At 4128 the sum would be too large as
  // well, so that row also pins that the side limit is the one reported.
  const struct {
    const char* name;
    std::string option;
    std::string file;
    // File size plays no part in the ONNX rows; the buffers do. One Mul result at 4096x4080 is 3 *
    // 4080 * 4096 * 4 bytes, about 191 MiB, so sixteen of them alone take about 3.0 GiB, past the
    // limit of 2. At 640x680 one takes about 5 MiB.
    std::string contents;
    int exit_code;
    // Begins with the bare file name, without the temporary directory in front, because the table
    // is built before the path is known.
    std::string message;
  } cases[] = {
      {"darknet layer outputs past 4 GiB", "--yolo-cfg", "big.cfg", small_cfg_at(3072), 2,
       "big.cfg (darknet cfg): darknet cfg: the layers' outputs take 18.0 GiB, more than the "
       "4.0 GiB a model may take"},
      {"darknet input side past 4096", "--yolo-cfg", "wide.cfg", small_cfg_at(4128), 2,
       "wide.cfg (darknet cfg): darknet cfg: network input 4128x4128 has a side above 4096"},
      {"darknet at 1024 is within", "--yolo-cfg", "fits.cfg", small_cfg_at(1024), 0,
       "fits.cfg (darknet cfg): OK: darknet network, input 1024x1024"},
      {"ONNX layer buffers past 2 GiB", "--parking-model", "big.onnx",
       parking_chain_model(4080, 4096, 16), 2,
       "big.onnx (parking model): input 4096x4080: a forward would need 3.5 GiB of layer buffers, "
       "more than the 2.0 GiB a model may take"},
      {"ONNX layer buffers within", "--parking-model", "fits.onnx",
       parking_chain_model(680, 640, 2), 0, "fits.onnx (parking model): OK: YOLOv6 model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = file(c.file, c.contents);
    const auto run = check({c.option, path.string()});
    // The exit code and the message are checked separately, so a row fails both when a model is
    // refused for another reason and when the right words come with the wrong code.
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out << run.err;
  }
}

// Each way of being wrong has its own wording: a file that is too long is taken for another
// network's weights, and one that is too short is reported by its size against the need. One
// parameter more or less is enough to be refused.
TEST_F(CheckModelsTest, WeightsOfAnotherSizeThanTheirCfgNeedsAreRefused) {
  const fs::path cfg = file("small.cfg", kSmallCfg);
  const struct {
    std::size_t bytes;
    int exit_code;
    std::string message;
  } cases[] = {
      {kSmallWeightsBytes, 0, "OK: 4100 bytes, all the parameters of its cfg"},
      {kSmallWeightsBytes + 4, 2,
       "has 4104 bytes, but its cfg needs exactly 4100: these are the weights of another network"},
      {257717640, 2,
       "has 257717640 bytes, but its cfg needs exactly 4100: these are the weights of another "
       "network"},
      {kSmallWeightsBytes - 4, 2, "darknet weights file has 4096 bytes; the cfg needs 4100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The same name is written again for each row, so the size is all that differs between runs.
    // The largest row builds about 246 MiB in memory and on disk.
    const fs::path weights = file("w.weights", weights_of(c.bytes));
    const auto run = check({"--yolo-cfg", cfg.string(), "--yolo-weights", weights.string()});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out << run.err;
  }
}

// An unmapped layer must change the engine and not the verdict: the exit code stays 0. The reorg
// turns 3 channels into 12, so this network needs other weights than kSmallCfg, and the expected
// text stops before the byte count.
TEST_F(CheckModelsTest, ADarknetLayerTheEngineDoesNotMapIsUsableOnOpenCvAndSaysWhy) {
  const fs::path cfg = file("reorg.cfg",
                            "[net]\nwidth=32\nheight=32\nchannels=3\n"
                            "[reorg]\nstride=2\n"
                            "[convolutional]\nfilters=255\nsize=1\nactivation=linear\n"
                            "[yolo]\nmask=0,1,2\nanchors=10,13,16,30,33,23\nclasses=80\nnum=3\n");
  const auto run = check({"--yolo-cfg", cfg.string()});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(cfg.string() + " (darknet cfg): OK: darknet network, input 32x32, 80 "
                                        "classes, 1 detection layers, needs a weights file of "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("; runs on OpenCV ("), std::string::npos) << run.out;
  // Read outside the #ifdef, so a build without XNNPACK has no other use for it; the cast to void
  // at the end keeps that build free of an unused-variable warning.
  const char* engine = std::getenv("FRAMELENS_ENGINE");
#ifdef FRAMELENS_LIBRARY_HAS_XNNPACK
  if (engine == nullptr) {
    EXPECT_NE(run.out.find("; runs on OpenCV (layer 0 [reorg] (cfg line 5) is not mapped)\n"),
              std::string::npos)
        << run.out;
  }
#endif
  (void)engine;
}

struct WrongFile {
  // Becomes part of the test's name, so it must be unique in the table and hold just letters,
  // digits and underscores, or GoogleTest rejects it.
  const char* what;
  const char* option;
  // Makes the file (in dir) and returns its path; extra options may be added for its check.
  std::function<fs::path(CheckModelsTest&, std::vector<std::string>&)> make;
  std::vector<std::string> expected;  // each must be in the file's line
};

// Test names and messages show the case's name.
void PrintTo(const WrongFile& wrong, std::ostream* out) {
  *out << wrong.what;
}

class CheckModelsWrongFileTest : public CheckModelsTest,
                                 public ::testing::WithParamInterface<WrongFile> {};

TEST_P(CheckModelsWrongFileTest, LineNamesTheFileTheExpectationAndWhatWasFound) {
  const WrongFile& wrong = GetParam();
  std::vector<std::string> args;
  // Has to run before the file's own option is added, because a maker may assign a whole new list
  // to args, as truncated_weights does to pass its cfg.
  const fs::path path = wrong.make(*this, args);
  args.insert(args.end(), {wrong.option, path.string()});
  const auto run = check(args);
  EXPECT_EQ(run.exit_code, 2) << run.out;
  // Path plus " (" finds the start of the line for this file; other files in the same run have
  // lines of their own. The ASSERT must stop here on npos, since substr would throw on it.
  const std::size_t start = run.out.find(path.string() + " (");
  ASSERT_NE(start, std::string::npos) << run.out;
  // Narrowing to one line matters for truncated_weights: its cfg is usable and may well be
  // reported OK, which must not count against the weights. If no newline follows, the length is
  // clamped and the rest of the output is taken.
  const std::string line = run.out.substr(start, run.out.find('\n', start) - start);
  EXPECT_EQ(line.find(": OK"), std::string::npos) << line;
  for (const std::string& text : wrong.expected) {
    EXPECT_NE(line.find(text), std::string::npos) << "expected \"" << text << "\" in: " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, CheckModelsWrongFileTest,
    ::testing::Values(
        WrongFile{"one_class_parking_model",
                  "--parking-model",
                  [](CheckModelsTest& fixture, std::vector<std::string>&) {
                    // 8400 rows are right for a 640x640 input, 80 * 80 + 40 * 40 + 20 * 20, so the
                    // row width is what is wrong: 6 is 5 + 1 class where 85 is 5 + 80.
                    return fixture.file("parking_lot.onnx",
                                        onnx_with_outputs({{"outputs", {1, 8400, 6}}}));
                  },
                  {"(parking model): output [1, 8400, 6] but a YOLOv6 model has [1, N, 85]"}},
        WrongFile{"end_to_end_parking_export",
                  "--parking-model",
                  [](CheckModelsTest& fixture, std::vector<std::string>&) {
                    return fixture.file("e2e.onnx", onnx_with_outputs({{"num_dets", {1, 1}},
                                                                       {"det_boxes", {1, 100, 4}},
                                                                       {"det_scores", {1, 100}},
                                                                       {"det_classes", {1, 100}}}));
                  },
                  {"outputs [1, 1], [1, 100, 4], [1, 100], [1, 100] but a YOLOv6 model has one "
                   "output [1, N, 85]",
                   "export without --end2end"}},
        WrongFile{"face_model_without_landmarks",
                  "--face-model",
                  [](CheckModelsTest& fixture, std::vector<std::string>&) {
                    // The row counts are right for two anchors a cell at 640x640: 80 * 80 * 2 =
                    // 12800 at stride 8, then 3200 and 800. What is absent is the third group,
                    // with 10 values a row for five x, y points.
                    return fixture.file("scrfd_no_kps.onnx",
                                        onnx_with_outputs({{"score_8", {12800, 1}},
                                                           {"score_16", {3200, 1}},
                                                           {"score_32", {800, 1}},
                                                           {"bbox_8", {12800, 4}},
                                                           {"bbox_16", {3200, 4}},
                                                           {"bbox_32", {800, 4}}}));
                  },
                  {"(face model): outputs [12800, 1], [3200, 1]",
                   "but an SCRFD model with five landmarks has score, box and landmark outputs",
                   "[12800, 1], [12800, 4] and [12800, 10] rows, at stride 8 for 640x640"}},
        WrongFile{"cfg_with_an_unknown_layer",
                  "--yolo-cfg",
                  [](CheckModelsTest& fixture, std::vector<std::string>&) {
                    return fixture.file("odd.cfg",
                                        "[net]\nwidth=64\nheight=64\n[convolutional]\nfilters=8\n"
                                        "size=3\n[frobnicate]\n[yolo]\nclasses=80\n");
                  },
                  {"(darknet cfg): darknet cfg line 7: layer 1 [frobnicate] is a layer type "
                   "this loader does not know"}},
        WrongFile{"cfg_without_detection_layers",
                  "--yolo-cfg",
                  [](CheckModelsTest& fixture, std::vector<std::string>&) {
                    return fixture.file("classifier.cfg",
                                        "[net]\nwidth=64\nheight=64\n[convolutional]\nfilters=8\n");
                  },
                  {"(darknet cfg): has no [yolo] or [region] layer, but it must be a darknet "
                   "network description (.cfg) with [yolo] layers"}},
        WrongFile{"truncated_weights",
                  "--yolo-weights",
                  [](CheckModelsTest& fixture, std::vector<std::string>& args) {
                    // The cfg is what makes 4100 the needed size; without it the weights would be
                    // reported as not checked, as in the next case.
                    args = {"--yolo-cfg", fixture.file("small.cfg", kSmallCfg).string()};
                    return fixture.file("small.weights", weights_of(1000));
                  },
                  {"(darknet weights): darknet weights file has 1000 bytes; the cfg needs 4100 "
                   "(a 20-byte header and 1020 float32 parameters)"}},
        WrongFile{"weights_without_a_cfg",
                  "--yolo-weights",
                  [](CheckModelsTest& fixture, std::vector<std::string>&) {
                    // The file has the full 4100 bytes, so the lack of a cfg is the one thing left
                    // to refuse it for.
                    return fixture.file("alone.weights", weights_of(kSmallWeightsBytes));
                  },
                  {"(darknet weights): not checked: a weights file is checked against its cfg"}},
        WrongFile{"empty_file",
                  "--parking-model",
                  [](CheckModelsTest& fixture, std::vector<std::string>&) {
                    return fixture.file("empty.onnx", "");
                  },
                  {"(parking model): is empty, but it must be a YOLOv6 ONNX model"}},
        WrongFile{"directory",
                  "--face-model",
                  [](CheckModelsTest& fixture, std::vector<std::string>&) {
                    // The directory carries a model's extension, so the name alone cannot tell it
                    // from a file.
                    fs::create_directories(fixture.dir.path() / "models.onnx");
                    return fixture.dir.path() / "models.onnx";
                  },
                  {"(face model): is a directory, but it must be an SCRFD ONNX model with five "
                   "landmarks"}},
        WrongFile{"missing_file",
                  "--face-model",
                  [](CheckModelsTest& fixture, std::vector<std::string>&) {
                    return fixture.dir.path() / "absent.onnx";
                  },
                  {"(face model): is missing"}}),
    [](const ::testing::TestParamInfo<WrongFile>& param_info) {
      return std::string(param_info.param.what);
    });

TEST_F(CheckModelsTest, ModelsFolderChecksEveryFixedNameAndNamesTheMissingOnes) {
  // Nothing else here makes models or models/cfg, so the test relies on write_file to create the
  // folders on the way.
  framelens::testing::write_file(dir.path() / "models/cfg/yolov4.cfg", kSmallCfg);
  framelens::testing::write_file(dir.path() / "models/yolov4.weights",
                                 weights_of(kSmallWeightsBytes));
  const auto run = check({"--models", (dir.path() / "models").string()});
  // Two usable files do not make up for two missing ones: the run still has to report all four and
  // end with 2.
  EXPECT_EQ(run.exit_code, 2);
  const fs::path models = dir.path() / "models";
  EXPECT_NE(run.out.find((models / "cfg" / "yolov4.cfg").string() + " (darknet cfg): OK"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find((models / "yolov4.weights").string() + " (darknet weights): OK"),
            std::string::npos);
  EXPECT_NE(run.out.find((models / "scrfd_2.5g_bnkps_shape640x640.onnx").string() +
                         " (face model): is missing"),
            std::string::npos);
  EXPECT_NE(run.out.find((models / "parking_lot.onnx").string() + " (parking model): is missing"),
            std::string::npos);
}

TEST_F(CheckModelsTest, WithoutAnyModelOptionItSaysWhatItNeeds) {
  const auto run = check({});
  EXPECT_EQ(run.exit_code, 2);
  // A usage error belongs on stderr alone, so that a script reading the per-file lines from stdout
  // gets nothing to misread.
  EXPECT_TRUE(run.out.empty());
  EXPECT_NE(run.err.find("check-models needs --models DIR or a model file"), std::string::npos)
      << run.err;
  // Calls run_program directly because check() would put check-models in front of --help.
  const auto help = run_program({"--help"}, dir.path());
  EXPECT_NE(help.out.find("check-models"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace framelens::app
