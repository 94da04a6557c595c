// The darknet networks on both engines: the [yolo] rows of the XNNPACK engine against cv::dnn's
// on the same input (real and random weights, the shared cfgs and small cfgs of every layer kind
// and option), the detections on every shared medium, and a cfg the engine does not map.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/darknet/darknet_backend.h"
#include "components/darknet/darknet_engine_net.h"
#include "components/darknet/darknet_input.h"
#include "components/xnnpack/nhwc_network.h"
#include "components/xnnpack/thread_policy.h"
#include "support/engine_comparison.h"
#include "support/random_darknet_weights.h"
#include "support/shared_files.h"
#include "testkit/temp_dir.h"

namespace framelens {
namespace {

namespace fs = std::filesystem;

// A path that cannot be opened gives an empty string, not an error: the stream has no characters
// to pass on, and str() returns what little was collected. Binary mode keeps the line ends as they
// are on disk.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using testing::ScopedEngine;

// Two threads per forward: the suite runs many tests at once, and a forward whose thread pool
// is larger than its share of the cores waits on descheduled workers at every operator.
class ScopedEngineThreads {
 public:
  // The limit goes back to 0 in the destructor, so a test that leaves early through an ASSERT_
  // does not pass its limit of two on to the tests after it.
  ScopedEngineThreads() { nhwc::set_engine_thread_limit(2); }
  ~ScopedEngineThreads() { nhwc::set_engine_thread_limit(0); }
};

struct HeadDifference {
  double worst = 0.0;  // largest difference outside the ties
  int ties = 0;        // scores one engine puts at 0 and the other just above the layer's thresh
  int scores = 0;      // non-zero class scores of cv::dnn
};

// Box values and objectness may differ by `tolerance` relative to 1 + |value|; a class score
// that one engine zeroes at the threshold while the other keeps it within 1e-3 above is a tie.
HeadDifference compare_heads(const cv::Mat& engine, const cv::Mat& opencv, float thresh) {
  // Rows are candidate boxes. Columns 0 to 4 hold the box values and the objectness, and the class
  // scores start at column 5.
  HeadDifference d;
  EXPECT_EQ(engine.rows, opencv.rows);
  EXPECT_EQ(engine.cols, opencv.cols);
  // EXPECT_EQ does not leave the function, so the return keeps the loop from reading outside the
  // smaller matrix. The zero difference returned then looks like a match to the caller, but the
  // mismatch is already recorded as a failure.
  if (engine.rows != opencv.rows || engine.cols != opencv.cols) return d;
  for (int r = 0; r < opencv.rows; ++r) {
    for (int k = 0; k < opencv.cols; ++k) {
      const float a = engine.at<float>(r, k);
      const float b = opencv.at<float>(r, k);
      if (k >= 5 && b > 0.0f) ++d.scores;
      // The test for zero must differ between the engines, so two zeros or two kept scores go on
      // to the normal comparison. With thresh 0.2, a = 0 and b = 0.2004 is a tie, since 0.2004 <
      // 0.201. With b = 0.25 it is not, and the next statement yields 0.25 / 1.25 = 0.2, far over
      // any tolerance used here.
      if (k >= 5 && (a == 0.0f) != (b == 0.0f) && std::max(a, b) < thresh + 1e-3f) {
        ++d.ties;
        continue;
      }
      // The 1 in the divisor makes the measure nearly absolute for values close to 0 and relative
      // for large ones: 0.002 off at a value of 199 counts as 1e-5.
      d.worst = std::max(d.worst, std::fabs(static_cast<double>(a) - b) / (1.0 + std::fabs(b)));
    }
  }
  return d;
}

// The test writes `text` to a net.cfg of its own for each case, so `text` must be filled for a
// shared cfg as well; `cfg` only records where that one came from.
struct NetworkCase {
  std::string name;
  std::string cfg;      // path or, for a made cfg, empty
  std::string text;     // the cfg text of a made cfg
  std::string weights;  // path, or empty: random weights
  double tolerance;
};

// Gives the [net] section only. It has to come first in the text, with the layer sections appended
// after it.
std::string small_net(int w, int h) {
  return "[net]\nwidth=" + std::to_string(w) + "\nheight=" + std::to_string(h) + "\nchannels=3\n";
}
// The 21 filters follow from the [yolo] section: 3 masks times 4 box values, 1 objectness and 2
// class scores. A change to mask or classes needs a new filter count in the layer above it.
const std::string kSmallHead =
    "[convolutional]\nsize=1\nfilters=21\nactivation=linear\n"
    "[yolo]\nmask=0,1,2\nanchors=4,5,8,9,12,6,20,24\nclasses=2\nnum=4\n";

std::vector<NetworkCase> network_cases() {
  std::vector<NetworkCase> cases;
  // A null `weights` asks for random weights and leaves the path empty, which the test takes as
  // its sign to generate them. Weights that are named but absent drop the whole case instead, so a
  // missing file never turns into a random-weights run under the same name.
  auto shared = [&](const char* name, const char* cfg, const char* weights, double tolerance) {
    const fs::path cfg_path = testing::shared_file(cfg);
    const fs::path weights_path = weights ? testing::shared_file(weights) : fs::path();
    if (cfg_path.empty() || (weights && weights_path.empty())) {
      std::printf("%s: not in the shared folder, left out\n", name);
      return;
    }
    cases.push_back(
        {name, cfg_path.string(), read_text(cfg_path), weights_path.string(), tolerance});
  };
  shared("yolo-fastest-1.1", "models/yolo-fastest-1.1.cfg", "models/yolo-fastest-1.1.weights",
         1e-4);
  shared("yolo-fastest-1.1-xl", "models/yolo-fastest-1.1-xl.cfg",
         "models/yolo-fastest-1.1-xl.weights", 1e-4);
  shared("yolov4-tiny, random weights", "models/yolov4-tiny.cfg", nullptr, 1e-4);
  shared("yolov4, random weights", "models/yolov4.cfg", nullptr, 1e-3);
  // Left without an activation line on purpose: each use must append its own before the next
  // section begins.
  const std::string conv_bn = "[convolutional]\nbatch_normalize=1\nfilters=8\nsize=3\npad=1\n";
  // Every convolution here has stride 1 and padding 1 for size 3, so the odd 37x23 sides reach the
  // head unchanged: 37 * 23 * 3 = 2553 rows of 7 values.
  cases.push_back({"every activation, odd sides", "",
                   small_net(37, 23) + conv_bn + "activation=mish\n" + conv_bn +
                       "activation=leaky\n" + conv_bn + "activation=relu\n" + conv_bn +
                       "activation=logistic\n" + conv_bn + "activation=linear\n" + kSmallHead,
                   "", 1e-5});
  // The sides go from 41x29 to 21x15 at the stride of 2, stay there through the depthwise layer
  // (pad=1 means size / 2, here 2), shrink to 19x13 without padding, and end at 9x6, where the
  // last column and row of the odd input are left over. Filter counts must stay divisible by their
  // groups: 12 and 8 channels in 4 groups are 3 in and 2 out for each.
  cases.push_back({"strides, pads, depthwise and groups", "",
                   small_net(41, 29) +
                       "[convolutional]\nfilters=12\nsize=3\nstride=2\npad=1\nactivation=leaky\n"
                       "[convolutional]\nbatch_normalize=1\nfilters=12\ngroups=12\nsize=5\n"
                       "pad=1\nactivation=leaky\n"
                       "[convolutional]\nfilters=8\ngroups=4\nsize=3\npadding=0\nactivation=mish\n"
                       "[convolutional]\nfilters=8\nsize=2\nstride=2\nactivation=linear\n" +
                       kSmallHead,
                   "", 1e-5});
  // Layers refer to each other by position, either relative (from=-2 in layer 7 is the slice,
  // layer 5) or absolute (the 1 in layer 11), so inserting or removing a section shifts what they
  // point at. Layer 9 must bring 22x14 down to 11x7, or the upsampled result could not be joined
  // with layer 1. The second head branches off the upsample, layer 10, and needs 14 filters: 2
  // masks times 7.
  cases.push_back({"pools, routes, slices, shortcut, upsample, dropout, two heads", "",
                   small_net(43, 27) + conv_bn + "activation=leaky\n" +
                       "[maxpool]\nsize=2\nstride=2\n"               // 1: 43x27 to 22x14
                       "[maxpool]\nsize=5\nstride=1\n"               // 2: SPP
                       "[maxpool]\nsize=9\nstride=1\n"               // 3
                       "[route]\nlayers=-1,-2\n"                     // 4: 16
                       "[route]\nlayers=-1\ngroups=2\ngroup_id=1\n"  // 5: 8
                       "[convolutional]\nfilters=8\nsize=3\npad=1\nactivation=leaky\n"  // 6
                       "[shortcut]\nfrom=-2\nactivation=leaky\n"                        // 7
                       "[dropout]\nprobability=.2\n"                                    // 8
                       "[maxpool]\nsize=3\nstride=2\npadding=1\n"                       // 9
                       "[upsample]\nstride=2\n"                                         // 10
                       "[route]\nlayers=-1,1\n"  // 11: 22x14 beside 22x14
                       + kSmallHead +            // 12, 13
                       "[route]\nlayers=-4\n"    // 14
                       "[convolutional]\nsize=1\nfilters=14\nactivation=linear\n"
                       "[yolo]\nmask=3,0\nanchors=4,5,8,9,12,6,20,24\nclasses=2\nnum=4\n"
                       "scale_x_y=1.1\nnms_threshold=0.45\n",
                   "", 1e-5});
  return cases;
}

TEST(DarknetEnginesModelTest, YoloRowsMatchCvDnnsOnTheSameInput) {
  if (!nhwc::engine_available()) {
    GTEST_SKIP() << "the XNNPACK engine is not available: " << nhwc::engine_unavailable_reason();
  }
  // Declared before the networks are built, so that it outlives them and covers every forward of
  // the test.
  const ScopedEngineThreads threads;
  const std::vector<NetworkCase> cases = network_cases();
  for (const NetworkCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path cfg = dir.path() / "net.cfg";
    testing::write_file(cfg, c.text);
    fs::path weights = c.weights;
    // The random weights are generated from the same text as the cfg on disk, which keeps the
    // number of values in step with the layers.
    if (weights.empty()) {
      weights = dir.path() / "net.weights";
      testing::write_random_darknet_weights(c.text, weights);
    }
    const DarknetFiles files = open_darknet_files(cfg.string(), weights.string());
    // Stops with the refusal as the message, because the engine network below is built from this
    // lowering and a refused cfg has no complete one.
    ASSERT_TRUE(files.lowering.mapped()) << files.lowering.refusal;

    cv::Mat frame(480, 640, CV_8UC3);
    cv::randu(frame, 0, 256);
    if (const fs::path dog = testing::shared_file("media/dog.jpg"); !dog.empty()) {
      frame = cv::imread(dog.string());
    }
    // Both inputs are sized from the plan and filled from the same frame. They differ in layout
    // only: planar for cv::dnn, channels last for the engine, which has it written straight into
    // its own input buffer. That write must come before run().
    DarknetInput planar({files.plan.width, files.plan.height});
    DarknetInput channels_last({files.plan.width, files.plan.height});

    cv::dnn::Net net = cv::dnn::readNetFromDarknet(cfg.string(), weights.string());
    net.setInput(planar.prepare(frame));
    std::vector<cv::Mat> expected;
    net.forward(expected, net.getUnconnectedOutLayersNames());

    DarknetEngineNet engine(files);
    channels_last.prepare_channels_last(frame, engine.input());
    engine.run();
    // Equal counts are required before the loop, which uses one index for the heads of both
    // engines.
    ASSERT_EQ(engine.heads(), expected.size());
    std::size_t head_index = 0;
    // The steps are walked only to find each head's own thresh. `head_index` advances on [yolo]
    // steps alone, so the n-th such step is paired with the n-th output of either engine.
    for (const DarknetStep& step : files.lowering.steps) {
      if (step.kind != DarknetStep::Kind::kYolo) continue;
      const HeadDifference d =
          compare_heads(engine.head_rows(head_index), expected[head_index], step.yolo.thresh);
      EXPECT_LT(d.worst, c.tolerance) << "head " << head_index;
      // One tie in a thousand scores is allowed, but never fewer than two: 500 scores allow 2 and
      // 5000 allow 5.
      EXPECT_LE(d.ties, std::max(2, d.scores / 1000)) << "head " << head_index;
      std::printf("%s, head %zu: %d scores, largest difference %.2g, %d at the threshold\n",
                  c.name.c_str(), head_index, d.scores, d.worst, d.ties);
      ++head_index;
    }
  }
}

bool same_box(const bbox_t& a, const bbox_t& b) {
  // The smaller value is subtracted from the larger because the fields are unsigned: 3 - 4 would
  // wrap to a huge number and fail boxes that are one pixel apart.
  auto near = [](unsigned int x, unsigned int y) { return (x > y ? x - y : y - x) <= 1; };
  return a.class_id == b.class_id && near(a.x, b.x) && near(a.y, b.y) && near(a.width, b.width) &&
         near(a.height, b.height);
}

// The input written on the forward's leased threads gives the [yolo] rows of the input written
// before run(), bit for bit, on one thread and on pools of two and five.
TEST(DarknetEnginesModelTest, InputMadeOnTheForwardsThreadsGivesTheSameRows) {
  if (!nhwc::engine_available()) {
    GTEST_SKIP() << "the XNNPACK engine is not available: " << nhwc::engine_unavailable_reason();
  }
  const fs::path cfg = testing::shared_file("models/yolo-fastest-1.1-xl.cfg");
  const fs::path weights = testing::shared_file("models/yolo-fastest-1.1-xl.weights");
  if (cfg.empty() || weights.empty()) GTEST_SKIP() << "shared yolo-fastest-1.1-xl not present";
  const DarknetFiles files = open_darknet_files(cfg.string(), weights.string());
  cv::Mat frame(720, 1280, CV_8UC3);
  cv::randu(frame, 0, 256);
  if (const fs::path dog = testing::shared_file("media/dog.jpg"); !dog.empty()) {
    // Resized to the size the frame already has, so the dog picture and the random fallback give
    // the same 1280x720 input.
    cv::resize(cv::imread(dog.string()), frame, frame.size());
  }
  const cv::Size net(files.plan.width, files.plan.height);
  // Two networks from the same files, so that running one leaves the rows of the other in place
  // for the comparison.
  DarknetEngineNet before(files);
  DarknetEngineNet on_lease(files);
  DarknetInput written(net);
  DarknetInput made(net);
  // Both networks are kept while the limit changes, so a thread count is also tested on networks
  // that have already run under another one.
  for (const std::size_t threads : {1u, 2u, 5u}) {
    nhwc::set_engine_thread_limit(threads);
    for (int forward = 0; forward < 3; ++forward) {  // the first alone, then on the pool
      written.prepare_channels_last(frame, before.input());
      before.run();
      // This overload is given the DarknetInput and the frame, and fills the input within the
      // forward; nothing is prepared beforehand as it is for `before`.
      on_lease.run(made, frame);
      ASSERT_EQ(on_lease.heads(), before.heads());
      for (std::size_t i = 0; i < before.heads(); ++i) {
        const cv::Mat& a = before.head_rows(i);
        const cv::Mat& b = on_lease.head_rows(i);
        // The sizes must agree first, since memcmp takes its length from `a` and would otherwise
        // read past the end of `b`.
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(std::memcmp(a.data, b.data, a.total() * a.elemSize()), 0)
            << "head " << i << " at " << threads << " threads, forward " << forward;
      }
    }
  }
  nhwc::set_engine_thread_limit(0);
}

TEST(DarknetEnginesModelTest, DetectGivesTheSameRecordsOnBothEnginesOnEverySharedMedium) {
  if (!nhwc::engine_available()) {
    GTEST_SKIP() << "the XNNPACK engine is not available: " << nhwc::engine_unavailable_reason();
  }
  const ScopedEngineThreads threads;
  // The pictures, and every 50th frame of the clip.
  const auto frames = testing::shared_media_frames(50);
  if (frames.empty()) GTEST_SKIP() << "needs the shared media folder";
  for (const char* model : {"yolo-fastest-1.1", "yolo-fastest-1.1-xl"}) {
    FRAMELENS_REQUIRE_SHARED_FILE(cfg, std::string("models/") + model + ".cfg");
    FRAMELENS_REQUIRE_SHARED_FILE(weights, std::string("models/") + model + ".weights");
    std::unique_ptr<DarknetBackend> xnnpack;
    std::unique_ptr<DarknetBackend> opencv;
    {
      // The choice of engine needs to hold only while the backend is constructed. Both backends
      // are used after their scopes have ended, and the assertions below check that each one kept
      // its engine.
      const ScopedEngine engine(nullptr);
      xnnpack =
          std::make_unique<DarknetBackend>(cfg.string(), weights.string(), InferenceTarget::cpu());
    }
    {
      const ScopedEngine engine("opencv");
      opencv =
          std::make_unique<DarknetBackend>(cfg.string(), weights.string(), InferenceTarget::cpu());
    }
    ASSERT_TRUE(xnnpack->engine().xnnpack) << xnnpack->engine().reason;
    ASSERT_FALSE(opencv->engine().xnnpack);
    EXPECT_EQ(opencv->engine().reason, "FRAMELENS_ENGINE=opencv");
    int records = 0;
    for (const auto& [name, frame] : frames) {
      // The library's threshold and a low one, so that many boxes are compared.
      for (const float threshold : {0.25f, 0.05f}) {
        SCOPED_TRACE(std::string(model) + " on " + name + " at " + std::to_string(threshold));
        const std::vector<bbox_t> a = xnnpack->detect(frame, threshold);
        const std::vector<bbox_t> b = opencv->detect(frame, threshold);
        // A box whose score lies within 1e-5 of the threshold may be on one side of it on one
        // engine and on the other on the other: such a box is named, and left out of the match.
        auto at_threshold = [&](const bbox_t& box) {
          return std::fabs(box.score - threshold) < 1e-5f;
        };
        std::vector<bbox_t> left;
        std::vector<bbox_t> right;
        for (const bbox_t& box : a) {
          if (at_threshold(box)) {
            std::printf("%s %s: a box of class %u at the threshold (%.7f)\n", model, name.c_str(),
                        box.class_id, box.score);
          } else {
            left.push_back(box);
          }
        }
        for (const bbox_t& box : b) {
          if (!at_threshold(box)) right.push_back(box);
        }
        // Boxes are compared by position, so both engines must return them in the same order as
        // well as in the same number.
        ASSERT_EQ(left.size(), right.size());
        for (std::size_t i = 0; i < left.size(); ++i) {
          EXPECT_TRUE(same_box(left[i], right[i]))
              << "box " << i << ": class " << left[i].class_id << " " << left[i].x << ","
              << left[i].y << " " << left[i].width << "x" << left[i].height << " against class "
              << right[i].class_id << " " << right[i].x << "," << right[i].y << " "
              << right[i].width << "x" << right[i].height;
          EXPECT_NEAR(left[i].score, right[i].score, 1e-4f) << "box " << i;
        }
        records += static_cast<int>(left.size());
      }
    }
    std::printf("%s: %d records alike on %zu frames\n", model, records, frames.size());
    // Guards against an empty success: if neither engine found anything, all the comparisons above
    // would pass. The sum runs over both thresholds, so a box that clears 0.25 is counted twice.
    EXPECT_GT(records, 20) << model;
  }
}

TEST(DarknetEnginesModelTest, ACfgWithALayerTheEngineDoesNotMapRunsOnCvDnnSayingWhy) {
  FRAMELENS_REQUIRE_SHARED_FILE(dog, "media/dog.jpg");
  testing::TempDir dir;
  // cv::dnn reads [reorg] and swish; the engine maps neither.
  const std::string cfg_text = small_net(64, 64) +
                               "[convolutional]\nfilters=8\nsize=3\npad=1\nactivation=swish\n"
                               "[reorg]\nstride=2\n" +
                               kSmallHead;
  const fs::path cfg = dir.path() / "unmapped.cfg";
  const fs::path weights = dir.path() / "unmapped.weights";
  testing::write_file(cfg, cfg_text);
  testing::write_random_darknet_weights(cfg_text, weights);
  const ScopedEngine engine(nullptr);
  DarknetBackend backend(cfg.string(), weights.string(), InferenceTarget::cpu());
  EXPECT_FALSE(backend.engine().xnnpack);
  // Without the engine the backend still runs on cv::dnn, but the reason need not be the cfg, so
  // its text is checked only where the engine exists.
  if (nhwc::engine_available()) {
    EXPECT_NE(backend.engine().reason.find("activation=swish is not mapped"), std::string::npos)
        << backend.engine().reason;
  }
  // Random weights give no predictable boxes, so the test asks only that the forward and the
  // decoding complete.
  EXPECT_NO_THROW(backend.detect(cv::imread(dog.string()), 0.2f));
}

}  // namespace
}  // namespace framelens
