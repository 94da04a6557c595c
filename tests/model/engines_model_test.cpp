// The two engines side by side on the real ONNX networks: the same outputs on the same input
// within float precision, and the same faces of the SCRFD backend on every shared picture and on
// frames of the shared clip (exported_engines_model_test.cpp compares the exported records).
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "components/onnx/onnx_model.h"
#include "components/runtime/engine_choice.h"
#include "components/scrfd/scrfd_onnx_backend.h"
#include "components/xnnpack/nhwc_network.h"
#include "components/yolov6/yolov6_onnx_backend.h"
#include "face/face_geometry.h"
#include "support/engine_comparison.h"
#include "support/shared_files.h"

namespace framelens {
namespace {

constexpr const char* kFaceModel = "models/scrfd_2.5g_bnkps_shape640x640.onnx";
constexpr const char* kParkingModel = "models/yolox_nano_yolov6io_416.onnx";

class EnginesModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nhwc::engine_available()) GTEST_SKIP() << nhwc::engine_unavailable_reason();
    if (opencv_engine_forced()) GTEST_SKIP() << "FRAMELENS_ENGINE keeps every network on OpenCV";
  }
};

TEST_F(EnginesModelTest, TheNetworksGiveOpenCvsOutputs) {
  struct Case {
    const char* model;
    const char* image;
    cv::Size input;
    BlobStyle style;
    float tolerance;      // on each value, relative where it passes 1
    float box_tolerance;  // on the box columns (0..3) of a [1, N, 5 + classes] output, pixels
  };
  const Case cases[] = {
      {kFaceModel, "media/faces_group_26.jpg", {640, 640}, scrfd_blob_style(), 1e-4f, 0.0f},
      // Box sides are exp() of a head's value times its stride: 0.009 px on sides up to 538 px.
      {kParkingModel,
       "media/parking_cctv_qengineering.jpg",
       {416, 416},
       yolov6_blob_style(),
       1e-4f,
       0.02f},
  };
  for (const Case& c : cases) {
    FRAMELENS_REQUIRE_SHARED_FILE(model, c.model);
    FRAMELENS_REQUIRE_SHARED_FILE(image, c.image);
    const cv::Mat frame = cv::imread(image.string());
    const testing::OnnxModelPair models =
        testing::load_on_both_engines(model.string(), c.model, c.input, c.style);
    ASSERT_EQ(models.xnnpack->engine().engine, OnnxEngine::kXnnpack)
        << models.xnnpack->engine().reason;
    ASSERT_EQ(models.opencv->engine().engine, OnnxEngine::kOpenCv);
    std::vector<cv::Mat> a, b;
    models.xnnpack->fill(frame);
    models.opencv->fill(frame);
    models.xnnpack->run(a);
    models.opencv->run(b);
    ASSERT_EQ(a.size(), b.size()) << c.model;
    // cv::dnn orders the outputs its own way; each of ours has one of the same shape.
    for (const cv::Mat& ours : a) {
      const cv::Mat* theirs = nullptr;
      for (const cv::Mat& m : b) {
        if (m.size == ours.size) theirs = &m;
      }
      ASSERT_NE(theirs, nullptr) << c.model;
      float worst = 0.0f, worst_box = 0.0f;
      const float* pa = ours.ptr<float>();
      const float* pb = theirs->ptr<float>();
      const bool rows = ours.dims == 3;
      const std::size_t columns = rows ? static_cast<std::size_t>(ours.size[2]) : 1;
      for (std::size_t k = 0; k < ours.total(); ++k) {
        const float d = std::fabs(pa[k] - pb[k]);
        if (rows && k % columns < 4) {
          worst_box = std::max(worst_box, d);
        } else {
          worst = std::max(worst, d / std::max(1.0f, std::fabs(pb[k])));
        }
      }
      EXPECT_LT(worst, c.tolerance) << c.model << " output of " << ours.total() << " values";
      EXPECT_LE(worst_box, c.box_tolerance) << c.model;
    }
  }
}

TEST_F(EnginesModelTest, FacesAreTheSameOnBothEnginesOnEverySharedFrame) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, kFaceModel);
  FRAMELENS_REQUIRE_SHARED_FILE(picture, "media/faces_8_children.jpg");
  ScrfdOnnxBackend xnn(model.string(), InferenceTarget::cpu());
  ASSERT_EQ(xnn.engine().engine, OnnxEngine::kXnnpack) << xnn.engine().reason;
  std::unique_ptr<ScrfdOnnxBackend> reference;
  {
    const testing::ScopedEngine forced("opencv");
    reference = std::make_unique<ScrfdOnnxBackend>(model.string(), InferenceTarget::cpu());
  }
  ASSERT_EQ(reference->engine().engine, OnnxEngine::kOpenCv);
  for (const auto& [name, frame] : testing::shared_media_frames(20, 60)) {
    std::vector<BoxfWithLandmarksType> a, b;
    // The thresholds detect_face asks for.
    xnn.detect(frame, a, kFaceScoreThreshold, kFaceIouThreshold, kFaceTopK);
    reference->detect(frame, b, kFaceScoreThreshold, kFaceIouThreshold, kFaceTopK);
    ASSERT_EQ(a.size(), b.size()) << name;
    for (std::size_t i = 0; i < a.size(); ++i) {
      SCOPED_TRACE(name + " face " + std::to_string(i));
      EXPECT_NEAR(a[i].box.x1, b[i].box.x1, 1.0f);
      EXPECT_NEAR(a[i].box.y1, b[i].box.y1, 1.0f);
      EXPECT_NEAR(a[i].box.x2, b[i].box.x2, 1.0f);
      EXPECT_NEAR(a[i].box.y2, b[i].box.y2, 1.0f);
      EXPECT_NEAR(a[i].box.score, b[i].box.score, 1e-4f);
      for (int p = 0; p < 5; ++p) {
        EXPECT_NEAR(a[i].landmarks.points[p].x, b[i].landmarks.points[p].x, 1.0f);
        EXPECT_NEAR(a[i].landmarks.points[p].y, b[i].landmarks.points[p].y, 1.0f);
      }
    }
  }
}

}  // namespace
}  // namespace framelens
