// The XNNPACK engine against cv::dnn on small graphs written in the test: each operation and
// attribute the lowering maps (odd and even sides, stride 2, depthwise, padding, ceil_mode, the
// Focus slices, a detection tail), on the same letterboxed input, and the refusal of what does
// not map, which leaves the model on OpenCV.
#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "components/onnx/onnx_model.h"
#include "components/runtime/engine_choice.h"
#include "components/xnnpack/nhwc_network.h"
#include "support/engine_comparison.h"
#include "support/onnx_graph_writer.h"
#include "support/random_values.h"
#include "testkit/temp_dir.h"

namespace framelens {
namespace {

using testing::fixed_dims;
using testing::onnx_float_tensor;
using testing::onnx_int64_tensor;
using testing::onnx_int_attr;
using testing::onnx_ints_attr;
using testing::onnx_node;
using testing::onnx_string_attr;
using testing::onnx_value_info;
using testing::OnnxGraphParts;
using testing::ProtoWriter;

// Callers pass a different seed for each tensor of a graph, so that its kernels and biases do not
// come out as copies of one another.
std::vector<float> weights(std::size_t n, unsigned seed, float scale = 0.3f) {
  return testing::random_values(n, seed, scale);
}

// A graph under construction: nodes after the input "images" [1, 3, h, w].
struct GraphBuilder {
  OnnxGraphParts parts;
  // One counter serves tensors and nodes alike, so no two generated names in a graph collide
  // whatever their prefix.
  int counter = 0;
  // Steps on with each kernel and bias that conv() writes; a new builder starts again at 1.
  unsigned seed = 1;

  std::string name(const char* what) { return std::string(what) + std::to_string(counter++); }

  // Adds the kernel, the optional bias and the node to the graph, and returns the name of the
  // node's output for the next operation to take as input. in_c must be a multiple of group: a
  // depthwise call with 8, 8, 3 and group 8 writes an {8, 1, 3, 3} kernel of 72 values.
  std::string conv(const std::string& x, int in_c, int out_c, int k, int stride, int pad,
                   int group = 1, bool bias = true) {
    // All three names are drawn even when there is no bias, so the first conv of a graph is w0,
    // b1, conv2 either way.
    const std::string w = name("w"), b = name("b"), y = name("conv");
    parts.initializers.push_back(onnx_float_tensor(
        w, {out_c, in_c / group, k, k},
        weights(static_cast<std::size_t>(out_c) * (in_c / group) * k * k, seed++)));
    std::vector<std::string> inputs = {x, w};
    if (bias) {
      parts.initializers.push_back(onnx_float_tensor(b, {out_c}, weights(out_c, seed++)));
      inputs.push_back(b);
    }
    // The same pad goes on all four sides, so a side n becomes floor((n + 2 pad - k) / stride) +
    // 1: with k 3, stride 2 and no pad, 33 gives 16 and 31 gives 15.
    parts.nodes.push_back(onnx_node(
        "Conv", inputs, {y}, y,
        {onnx_ints_attr("kernel_shape", {k, k}), onnx_ints_attr("strides", {stride, stride}),
         onnx_ints_attr("pads", {pad, pad, pad, pad}), onnx_int_attr("group", group)}));
    return y;
  }
  // The node and its output share one generated name, the type followed by the counter. A refusal
  // that names the node can therefore be matched by its type and the start of that name.
  std::string op(const std::string& type, const std::vector<std::string>& inputs,
                 const std::vector<ProtoWriter>& attributes = {}) {
    const std::string y = name(type.c_str());
    parts.nodes.push_back(onnx_node(type, inputs, {y}, y, attributes));
    return y;
  }
  // The number of values must be the product of dims; {0} with no values makes the empty tensor
  // that Resize takes for its unused roi.
  std::string constant(const std::vector<int64_t>& dims, const std::vector<float>& values) {
    const std::string c = name("c");
    parts.initializers.push_back(onnx_float_tensor(c, dims, values));
    return c;
  }
  std::string ints(const std::vector<int64_t>& values) {
    const std::string c = name("i");
    parts.initializers.push_back(onnx_int64_tensor(c, values));
    return c;
  }
  // Slice takes starts, ends, axes and steps as input tensors in that order, which is not the
  // order of the parameters here. The end is exclusive, and one past the side is clamped to it.
  std::string slice(const std::string& x, int64_t axis, int64_t start, int64_t end, int64_t step) {
    return op("Slice", {x, ints({start}), ints({end}), ints({axis}), ints({step})});
  }
  // Comes last and once per builder: it appends the input and outputs to parts, so a second call
  // would declare them twice. The nodes may refer to "images" earlier because the graph links
  // tensors by name.
  std::string model(int h, int w,
                    const std::vector<std::pair<std::string, std::vector<int64_t>>>& outputs) {
    parts.inputs.push_back(onnx_value_info("images", fixed_dims({1, 3, h, w})));
    for (const auto& o : outputs) {
      parts.outputs.push_back(onnx_value_info(o.first, fixed_dims(o.second)));
    }
    return testing::onnx_model(parts);
  }
};

// Gives the tensor `from` the graph output's name.
void name_output(GraphBuilder& g, const std::string& from, const std::string& output) {
  // An Identity node does the renaming, so the builders can return whatever generated name their
  // last operation got.
  g.parts.nodes.push_back(onnx_node("Identity", {from}, {output}, "out_" + output));
}

// Each test gets its own fixture object, hence its own directory and file count. The comparison
// helper loads one file on both engines and reduces their outputs to a single number.
class OnnxLoweringTest : public ::testing::Test {
 protected:
  // A new file name for each call keeps the models of one test apart. The stream is a temporary,
  // closed at the end of its statement, so the file is complete before its path is returned.
  std::string file(const std::string& bytes) {
    const std::string path = (dir_.path() / ("m" + std::to_string(files_++) + ".onnx")).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Runs the file on both engines on the same letterboxed frame; returns the largest difference
  // of any output, relative where a value passes 1.
  float engines_differ(const std::string& path, cv::Size input) {
    // Maps bytes to about -0.996 to 0.996: 0 gives -127.5 / 128 and 255 gives 127.5 / 128.
    const BlobStyle style{true, 0, 127.5f, 1.0f / 128.0f};
    const testing::OnnxModelPair models = testing::load_on_both_engines(path, "test", input, style);
    // Without this check a refused lowering would put both models on OpenCV, and comparing OpenCV
    // with itself would pass.
    EXPECT_EQ(models.xnnpack->engine().engine, OnnxEngine::kXnnpack)
        << models.xnnpack->engine().reason;
    EXPECT_EQ(models.opencv->engine().engine, OnnxEngine::kOpenCv);
    // Rows come first: a 32 x 32 input gets a frame 59 high and 35 wide. It matches the input on
    // neither side nor in aspect ratio, so the letterbox must both resize and pad.
    cv::Mat frame(input.height * 2 - 5, input.width + 3, CV_8UC3);
    cv::randu(frame, 0, 255);
    models.xnnpack->fill(frame);
    models.opencv->fill(frame);
    std::vector<cv::Mat> a, b;
    models.xnnpack->run(a);
    models.opencv->run(b);
    EXPECT_EQ(a.size(), b.size());
    float worst = 0.0f;
    // EXPECT does not stop the function, so the loop is bounded by both counts in case they
    // differ.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      EXPECT_EQ(a[i].size, b[i].size) << "output " << i;
      // Far above the tolerance, so the caller fails too, and matrices of different shapes are
      // never compared value by value.
      if (a[i].size != b[i].size) return 1e9f;
      worst = std::max(worst, testing::largest_relative_difference(a[i], b[i]));
    }
    return worst;
  }

  // A skip here also skips the test body. The tests expect XNNPACK to be chosen for some graph or
  // preference, which cannot be asked of a machine without the engine or a run that forces OpenCV.
  void SetUp() override {
    if (!nhwc::engine_available()) GTEST_SKIP() << nhwc::engine_unavailable_reason();
    if (opencv_engine_forced()) GTEST_SKIP() << "FRAMELENS_ENGINE keeps every network on OpenCV";
  }

  testing::TempDir dir_;
  int files_ = 0;
};

TEST_F(OnnxLoweringTest, EachMappedOperationMatchesOpenCv) {
  struct Case {
    const char* what;
    int h, w;
    std::function<std::string(GraphBuilder&)> build;  // returns the output tensor's name
    // Written into the file as the declared shape of the output, so it has to be worked out by
    // hand from the operations.
    std::vector<int64_t> output_dims;
  };
  const Case cases[] = {
      {"conv 3x3 padded + Relu, odd sides",
       33,
       31,
       [](GraphBuilder& g) { return g.op("Relu", {g.conv("images", 3, 8, 3, 1, 1)}); },
       {1, 8, 33, 31}},
      {"conv stride 2 without bias, odd sides",
       33,
       31,
       [](GraphBuilder& g) { return g.conv("images", 3, 6, 3, 2, 0, 1, false); },
       {1, 6, 16, 15}},
      {"depthwise stride 2, then a residual Add + Relu",
       32,
       32,
       [](GraphBuilder& g) {
         // This tensor is read twice, by the depthwise conv and by the Add, so its values must
         // outlast the first use. Pad 1 keeps the depthwise output at 32 x 32, as the Add needs.
         const std::string a = g.conv("images", 3, 8, 1, 1, 0);
         const std::string d = g.conv(a, 8, 8, 3, 1, 1, 8);
         const std::string s = g.op("Add", {d, a});
         return g.conv(g.op("Relu", {s}), 8, 8, 3, 2, 1, 8);
       },
       {1, 8, 16, 16}},
      {"max pools (2x2 stride 2, SPP 5x5 padded) and a channel concat",
       32,
       30,
       [](GraphBuilder& g) {
         // 32 x 30 becomes 16 x 15, an odd width for the last pool.
         const std::string a = g.conv("images", 3, 4, 3, 2, 1);
         const std::string m =
             g.op("MaxPool", {a},
                  {onnx_ints_attr("kernel_shape", {5, 5}), onnx_ints_attr("pads", {2, 2, 2, 2}),
                   onnx_ints_attr("strides", {1, 1})});
         const std::string c = g.op("Concat", {a, m}, {onnx_int_attr("axis", 1)});
         // Without ceil_mode the width 15 gives 7: the last column has no partner and is dropped.
         return g.op("MaxPool", {c},
                     {onnx_ints_attr("kernel_shape", {2, 2}), onnx_ints_attr("strides", {2, 2})});
       },
       {1, 8, 8, 7}},
      {"average pool 2x2 stride 2 with ceil_mode",
       32,
       32,
       [](GraphBuilder& g) {
         // The sides are even, so rounding up or down gives the same 16 x 16.
         return g.op("AveragePool", {g.conv("images", 3, 4, 1, 1, 0)},
                     {onnx_ints_attr("kernel_shape", {2, 2}), onnx_ints_attr("strides", {2, 2}),
                      onnx_int_attr("ceil_mode", 1)});
       },
       {1, 4, 16, 16}},
      {"nearest Resize x2, SiLU, a per-channel Mul and a channel Slice",
       20,
       18,
       [](GraphBuilder& g) {
         const std::string a = g.conv("images", 3, 6, 3, 1, 1);
         // The scales are in N, C, H, W order: batch and channels stay, 20 x 18 becomes 40 x 36.
         const std::string r =
             g.op("Resize", {a, g.constant({0}, {}), g.constant({4}, {1, 1, 2, 2})},
                  {onnx_string_attr("mode", "nearest"),
                   onnx_string_attr("coordinate_transformation_mode", "asymmetric"),
                   onnx_string_attr("nearest_mode", "floor")});
         const std::string silu = g.op("Mul", {r, g.op("Sigmoid", {r})});
         // The factors all differ, so a value multiplied by another channel's factor would show in
         // the comparison.
         const std::string scaled =
             g.op("Mul", {silu, g.constant({1, 6, 1, 1}, {1, -2, 3, 0.5f, 0.25f, 4})});
         // Keeps channels 1 to 4 of the six, those scaled by -2, 3, 0.5 and 0.25.
         return g.slice(scaled, 1, 1, 5, 1);
       },
       {1, 4, 40, 36}},
      {"the Focus slices and their concat",
       32,
       32,
       [](GraphBuilder& g) {
         // Well past any side here, so each slice runs to the edge: 32 at step 2 gives 16.
         const int64_t end = 1 << 20;
         const std::string e = g.slice("images", 2, 0, end, 2);
         const std::string o = g.slice("images", 2, 1, end, 2);
         const std::string ee = g.slice(e, 3, 0, end, 2), oe = g.slice(o, 3, 0, end, 2);
         const std::string eo = g.slice(e, 3, 1, end, 2), oo = g.slice(o, 3, 1, end, 2);
         // The first letter is the row's parity, the second the column's. The 12 channels at
         // output (0, 0) are the three colours of input pixels (0, 0), (1, 0), (0, 1) and (1, 1),
         // in that order.
         const std::string c = g.op("Concat", {ee, oe, eo, oo}, {onnx_int_attr("axis", 1)});
         return g.conv(c, 12, 8, 3, 1, 1);
       },
       {1, 8, 16, 16}},
      {"a detection tail: Reshape, row Concat, Transpose, column Slices, Exp, Add",
       32,
       32,
       [](GraphBuilder& g) {
         const std::string a = g.conv("images", 3, 6, 3, 2, 1);  // 16 x 16
         const std::string b = g.conv(a, 6, 6, 3, 2, 1);         // 8 x 8
         // The -1 becomes 16 x 16 = 256 here and 8 x 8 = 64 below. Each channel is flattened row
         // by row, an order that an engine keeping channels last must reproduce.
         const std::string ra = g.op("Reshape", {a, g.ints({1, 6, -1})});
         const std::string rb = g.op("Reshape", {b, g.ints({1, 6, -1})});
         // 256 + 64 = 320 positions, which the transpose turns into 320 rows of 6 columns.
         const std::string rows = g.op("Concat", {ra, rb}, {onnx_int_attr("axis", 2)});
         const std::string t = g.op("Transpose", {rows}, {onnx_ints_attr("perm", {0, 2, 1})});
         const std::string xy = g.slice(t, 2, 0, 2, 1);
         const std::string wh = g.op("Exp", {g.slice(t, 2, 2, 4, 1)});
         std::vector<float> grid(320 * 2);
         // The period 17 is odd, so the two columns do not repeat in step: row 0 gets 0 and 1, row
         // 8 gets 16 and 0. An offset added to the wrong row or column would be seen.
         for (std::size_t k = 0; k < grid.size(); ++k) grid[k] = static_cast<float>(k % 17);
         const std::string shifted = g.op("Add", {xy, g.constant({1, 320, 2}, grid)});
         return g.op("Concat", {shifted, wh, g.slice(t, 2, 4, 6, 1)}, {onnx_int_attr("axis", 2)});
       },
       {1, 320, 6}},
  };
  for (const Case& c : cases) {
    GraphBuilder g;
    name_output(g, c.build(g), "outputs");
    // model() takes height then width, while the cv::Size below takes width then height; swapping
    // them would matter for the inputs that are not square.
    const std::string path = file(g.model(c.h, c.w, {{"outputs", c.output_dims}}));
    EXPECT_LT(engines_differ(path, {c.w, c.h}), 1e-4f) << c.what;
  }
}

TEST_F(OnnxLoweringTest, WhatDoesNotMapLeavesTheModelOnOpenCvNamingIt) {
  struct Case {
    const char* what;
    std::function<std::string(GraphBuilder&)> build;
    // Searched for anywhere in the reason, so it can stop before a generated number, as the
    // LeakyRelu entry does.
    const char* reason;
    bool opencv_runs;  // cv::dnn imports this graph too
  };
  const Case cases[] = {
      {"an LSTM node",
       [](GraphBuilder& g) {
         g.parts.nodes.push_back(onnx_node("LSTM", {"images"}, {"rnn_out"}, "rnn"));
         return std::string("rnn_out");
       },
       "LSTM node 'rnn': the operation is not supported", false},
      {"a LeakyRelu, which cv::dnn runs",
       [](GraphBuilder& g) {
         return g.op("LeakyRelu", {g.conv("images", 3, 4, 3, 1, 1)},
                     {testing::onnx_float_attr("alpha", 0.1f)});
       },
       "LeakyRelu node 'LeakyRelu", true},
      {"a Conv with auto_pad SAME_UPPER",
       [](GraphBuilder& g) {
         // Built by hand because conv() always writes explicit pads, and this node must leave the
         // padding to auto_pad.
         g.parts.initializers.push_back(
             onnx_float_tensor("wsame", {4, 3, 3, 3}, weights(4 * 3 * 3 * 3, 5)));
         g.parts.nodes.push_back(onnx_node(
             "Conv", {"images", "wsame"}, {"same"}, "same_conv",
             {onnx_ints_attr("kernel_shape", {3, 3}), onnx_string_attr("auto_pad", "SAME_UPPER")}));
         return std::string("same");
       },
       "Conv node 'same_conv': auto_pad SAME_UPPER is not supported", true},
      {"a Resize by 1.5",
       [](GraphBuilder& g) {
         // Nearest upsampling by a whole factor repeats each pixel equally often; 1.5 would turn
         // 16 into 24, where some pixels repeat and others do not.
         return g.op("Resize",
                     {g.conv("images", 3, 4, 1, 1, 0), g.constant({0}, {}),
                      g.constant({4}, {1, 1, 1.5f, 1.5f})},
                     {onnx_string_attr("mode", "nearest"),
                      onnx_string_attr("coordinate_transformation_mode", "asymmetric"),
                      onnx_string_attr("nearest_mode", "floor")});
       },
       "only whole upsampling factors", false},
  };
  for (const Case& c : cases) {
    GraphBuilder g;
    const std::string out = c.build(g);
    name_output(g, out, "outputs");
    const std::string bytes = g.model(16, 16, {{"outputs", {1, 4, 16, 16}}});
    const OnnxGraph graph =
        read_onnx_graph(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The last two arguments say that the engine is available, with no reason against it, so a
    // refusal can come only from the graph.
    const OnnxEngineChoice choice = choose_onnx_engine(graph, {16, 16}, true, "");
    EXPECT_EQ(choice.engine, OnnxEngine::kOpenCv) << c.what;
    EXPECT_NE(choice.reason.find(c.reason), std::string::npos) << choice.reason;
    if (!c.opencv_runs) continue;
    // The model itself loads on cv::dnn and runs.
    OnnxModel model(file(bytes), InferenceTarget::cpu(), "test", {16, 16}, BlobStyle{});
    EXPECT_EQ(model.engine().engine, OnnxEngine::kOpenCv) << c.what;
    std::vector<cv::Mat> outputs;
    // Runs without a fill: the check is on the number of outputs, not on their values.
    model.run(outputs);
    EXPECT_EQ(outputs.size(), 1u) << c.what;
  }
}

TEST_F(OnnxLoweringTest, TheEnvironmentForcesOpenCv) {
  GraphBuilder g;
  name_output(g, g.conv("images", 3, 4, 3, 1, 1), "outputs");
  const std::string bytes = g.model(16, 16, {{"outputs", {1, 4, 16, 16}}});
  const OnnxGraph graph =
      read_onnx_graph(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  EXPECT_EQ(choose_onnx_engine(graph, {16, 16}, true, "").engine, OnnxEngine::kXnnpack);
  // With the engine reported as unavailable, the caller's own text is passed on as the reason.
  EXPECT_EQ(choose_onnx_engine(graph, {16, 16}, false, "no engine").reason, "no engine");
  // Set after the checks above, which need the environment unforced, and held to the end of the
  // test.
  const testing::ScopedEngine forced("opencv");
  const OnnxEngineChoice choice = choose_onnx_engine(graph, {16, 16}, true, "");
  EXPECT_EQ(choice.engine, OnnxEngine::kOpenCv);
  EXPECT_EQ(choice.reason, "FRAMELENS_ENGINE=opencv");
}

// A pool reads the preference once and hands it to every instance it adds: an instance follows
// the preference it is given, not the environment at the moment it loads.
TEST_F(OnnxLoweringTest, AModelFollowsThePreferenceItIsGiven) {
  GraphBuilder g;
  name_output(g, g.conv("images", 3, 4, 3, 1, 1), "outputs");
  const std::string path = file(g.model(16, 16, {{"outputs", {1, 4, 16, 16}}}));
  {
    // The environment and the preference disagree on purpose in both halves: here the variable
    // says OpenCV and the model is given false. After this block the variable is no longer forced
    // and the model is given true.
    const testing::ScopedEngine forced("opencv");
    EXPECT_EQ(onnx_engine_variant(false), "");
    EXPECT_NE(onnx_engine_variant(true), "");
    OnnxModel model(path, InferenceTarget::cpu(), "test", {16, 16}, BlobStyle{}, false);
    EXPECT_EQ(model.engine().engine, OnnxEngine::kXnnpack) << model.engine().reason;
  }
  OnnxModel model(path, InferenceTarget::cpu(), "test", {16, 16}, BlobStyle{}, true);
  EXPECT_EQ(model.engine().engine, OnnxEngine::kOpenCv);
  // The reason is the one a forced environment gives, although here it comes from the argument
  // alone.
  EXPECT_EQ(model.engine().reason, "FRAMELENS_ENGINE=opencv");
}

}  // namespace
}  // namespace framelens
