// The instances of a pool of a real network hold each Winograd and pointwise convolution's
// weights once, and each computes the same bits as an instance with weights of its own (SCRFD
// 2.5g: its 3 x 3 convolutions of 24 to 80 channels run by Winograd; the parking network's 3 x 3
// ones are depthwise, its 1 x 1 ones matrix products). The instances of a YOLOv4 pool hold all
// but the stem's weights once: Winograd's and the matrix products' together.
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "components/darknet/darknet_backend.h"
#include "components/onnx/onnx_model.h"
#include "components/runtime/engine_choice.h"
#include "components/scrfd/scrfd_onnx_backend.h"
#include "components/xnnpack/nhwc_network.h"
#include "components/xnnpack/shared_weights.h"
#include "components/yolov6/yolov6_onnx_backend.h"
#include "support/random_darknet_weights.h"
#include "support/shared_files.h"
#include "testkit/temp_dir.h"

namespace framelens {
namespace {

bool same_bits(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].total() != b[i].total() || a[i].type() != b[i].type() || !a[i].isContinuous() ||
        !b[i].isContinuous() ||
        std::memcmp(a[i].data, b[i].data, a[i].total() * a[i].elemSize()) != 0) {
      return false;
    }
  }
  return true;
}

TEST(SharedWeightsModelTest, InstancesOfAPoolShareTheirOwnConvolutionsWeights) {
  if (!nhwc::engine_available()) GTEST_SKIP() << nhwc::engine_unavailable_reason();
  if (opencv_engine_forced()) GTEST_SKIP() << "FRAMELENS_ENGINE keeps every network on OpenCV";
  struct Case {
    const char* model;
    const char* image;
    cv::Size input;
    BlobStyle style;
  };
  const Case cases[] = {
      {"models/scrfd_2.5g_bnkps_shape640x640.onnx",
       "media/faces_group_26.jpg",
       {640, 640},
       scrfd_blob_style()},
      {"models/yolox_nano_yolov6io_416.onnx",
       "media/parking_cctv_qengineering.jpg",
       {416, 416},
       yolov6_blob_style()},
  };
  for (const Case& c : cases) {
    FRAMELENS_REQUIRE_SHARED_FILE(model, c.model);
    FRAMELENS_REQUIRE_SHARED_FILE(image, c.image);
    const cv::Mat frame = cv::imread(image.string());
    nhwc::SharedWeights shared;
    auto load = [&](nhwc::SharedWeights* weights) {
      return std::make_unique<OnnxModel>(model.string(), InferenceTarget::cpu(), c.model, c.input,
                                         c.style, false, weights);
    };
    const std::unique_ptr<OnnxModel> first = load(&shared);
    ASSERT_TRUE(first->on_engine()) << c.model;
    const std::size_t convolutions = shared.convolutions();
    const std::size_t bytes = shared.bytes();
    EXPECT_GT(convolutions, 0u) << c.model;
    const std::unique_ptr<OnnxModel> second = load(&shared);
    EXPECT_EQ(shared.convolutions(), convolutions) << c.model;
    EXPECT_EQ(shared.bytes(), bytes) << c.model;

    const std::unique_ptr<OnnxModel> own = load(nullptr);
    std::vector<cv::Mat> want, got;
    own->fill(frame);
    own->run(want);
    for (OnnxModel* m : {first.get(), second.get()}) {
      m->fill(frame);
      m->run(got);
      EXPECT_TRUE(same_bits(got, want)) << c.model;
    }
  }
}

TEST(SharedWeightsModelTest, InstancesOfAYolov4PoolHoldTheirWeightsOnce) {
  if (!nhwc::engine_available()) GTEST_SKIP() << nhwc::engine_unavailable_reason();
  if (opencv_engine_forced()) GTEST_SKIP() << "FRAMELENS_ENGINE keeps every network on OpenCV";
  FRAMELENS_REQUIRE_SHARED_FILE(cfg, "models/yolov4.cfg");
  FRAMELENS_REQUIRE_SHARED_FILE(image, "media/dog.jpg");
  testing::TempDir dir;
  const auto weights = dir.path() / "yolov4.weights";
  std::ifstream in(cfg, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  testing::write_random_darknet_weights(text, weights);
  const DarknetFiles files = open_darknet_files(cfg.string(), weights.string());
  ASSERT_TRUE(files.lowering.mapped()) << files.lowering.refusal;

  nhwc::SharedWeights shared;
  DarknetInstance first(files, InferenceTarget::cpu(), true, &shared);
  const std::size_t convolutions = shared.convolutions();
  const std::size_t bytes = shared.bytes();
  // Every weight but the 3-channel stem's 864 sits in the shared convolutions (Winograd's
  // transformed ones at 16 / 9 of their count), against the plan's floats, which count each
  // batch normalisation's four values per channel where the engine keeps one bias. Winograd's
  // alone held 35 % of them.
  const double parameter_bytes = static_cast<double>(files.plan.parameter_floats) * sizeof(float);
  EXPECT_GT(static_cast<double>(bytes), 0.95 * parameter_bytes);
  DarknetInstance second(files, InferenceTarget::cpu(), true, &shared);
  EXPECT_EQ(shared.convolutions(), convolutions);
  EXPECT_EQ(shared.bytes(), bytes);

  const cv::Mat frame = cv::imread(image.string());
  DarknetInstance own(files, InferenceTarget::cpu(), true);
  const std::vector<bbox_t> want = own.detect(frame, 0.25f);
  for (DarknetInstance* instance : {&first, &second}) {
    const std::vector<bbox_t> got = instance->detect(frame, 0.25f);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(std::memcmp(&got[i], &want[i], sizeof(bbox_t)), 0) << "detection " << i;
    }
  }
}

}  // namespace
}  // namespace framelens
