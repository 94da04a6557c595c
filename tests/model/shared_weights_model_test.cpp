// The instances of a pool of a real network hold each Winograd and pointwise convolution's
// weights once, and each computes the same bits as an instance with weights of its own (SCRFD
// 2.5g: its 3 x 3 convolutions of 24 to 80 channels run by Winograd; the parking network's 3 x 3
// ones are depthwise, its 1 x 1 ones matrix products).
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "components/onnx/onnx_model.h"
#include "components/runtime/engine_choice.h"
#include "components/scrfd/scrfd_onnx_backend.h"
#include "components/xnnpack/nhwc_network.h"
#include "components/xnnpack/shared_weights.h"
#include "components/yolov6/yolov6_onnx_backend.h"
#include "support/shared_files.h"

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

}  // namespace
}  // namespace framelens
