// Tiny ONNX graphs written here: models whose inputs or outputs do not fit are refused at
// construction with a clear error, and a hand-made YOLOv6-format graph runs end to end.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "components/onnx/onnx_net.h"
#include "components/scrfd/scrfd.h"
#include "components/scrfd/scrfd_onnx_backend.h"
#include "components/yolov6/yolov6.h"
#include "components/yolov6/yolov6_onnx_backend.h"
#include "support/onnx_graph_writer.h"
#include "testkit/temp_dir.h"

namespace framelens {
namespace {

using testing::fixed_dims;

class OnnxModelValidationTest : public ::testing::Test {
 protected:
  std::string model_file(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = dir_.path() / name;
    testing::write_file(path, bytes);
    return path.string();
  }

  // Constructs the detector and returns the error's text (or fails when none is thrown).
  template <typename Detector>
  std::string construction_error(const std::string& path) {
    try {
      Detector detector(path);
      ADD_FAILURE() << path << " was accepted";
    } catch (const std::runtime_error& e) {
      return e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << path << " raised an error that is not a std::runtime_error: " << e.what();
    }
    return "";
  }

  testing::TempDir dir_;
};

::testing::AssertionResult mentions(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "'" << text << "' does not mention '" << part << "'";
}

TEST_F(OnnxModelValidationTest, YoloRefusesModelsWhoseOutputDoesNotFit) {
  const std::string image_out =
      model_file("image_out.onnx", testing::onnx_identity_model(fixed_dims({1, 3, 64, 64})));
  std::string error = construction_error<YOLOv6>(image_out);
  EXPECT_TRUE(mentions(error, "YOLOv6 model " + image_out));
  EXPECT_TRUE(mentions(error, "outputs [1,3,64,64]"));
  EXPECT_TRUE(mentions(error, "one [1,N,5+classes] output expected"));

  const std::string four_columns = model_file(
      "four.onnx", testing::onnx_reshape_model(64, 64, {1, -1, 4}, fixed_dims({1, 3072, 4})));
  EXPECT_TRUE(mentions(construction_error<YOLOv6>(four_columns), "outputs [1,3072,4]"));

  const std::string grey_input =
      model_file("grey.onnx", testing::onnx_identity_model(fixed_dims({1, 1, 64, 64})));
  EXPECT_TRUE(mentions(construction_error<YOLOv6>(grey_input), "unusable input"));

  const std::string face_like = model_file(
      "face_like.onnx",
      testing::onnx_reshape_model(640, 640, {1, 6, 320, 640}, fixed_dims({1, 6, 320, 640})));
  EXPECT_TRUE(mentions(construction_error<YOLOv6>(face_like), "one [1,N,5+classes]"));
}

TEST_F(OnnxModelValidationTest, ScrfdRefusesModelsWhoseOutputsDoNotFit) {
  const std::string image_out =
      model_file("image_out.onnx", testing::onnx_identity_model(fixed_dims({1, 3, 640, 640})));
  std::string error = construction_error<SCRFD>(image_out);
  EXPECT_TRUE(mentions(error, "SCRFD model " + image_out));
  EXPECT_TRUE(mentions(error, "SCRFD outputs [1,3,640,640]"));
  EXPECT_TRUE(mentions(error, "not score, box and landmark maps"));

  // A detector's [1, N, 85] rows.
  const std::string detector_rows = model_file(
      "rows.onnx", testing::onnx_reshape_model(34, 50, {1, 60, 85}, fixed_dims({1, 60, 85})));
  EXPECT_TRUE(mentions(construction_error<SCRFD>(detector_rows), "SCRFD outputs [1,60,85]"));

  // Rows that fit no anchor grid of a 640x640 input.
  const std::string odd_rows = model_file(
      "odd_rows.onnx", testing::onnx_reshape_model(640, 640, {-1, 10}, fixed_dims({122880, 10})));
  EXPECT_TRUE(mentions(construction_error<SCRFD>(odd_rows), "SCRFD outputs [122880,10]"));
}

TEST_F(OnnxModelValidationTest, DamagedFilesFailWithAClearError) {
  const std::string good =
      testing::onnx_reshape_model(34, 50, {1, 60, 85}, fixed_dims({1, 60, 85}));
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"empty", "", "malformed ONNX model"},
      {"garbage", std::string(4096, '\x5a'), "malformed ONNX model"},
      {"truncated", good.substr(0, good.size() / 2), "malformed ONNX model"},
      {"unknown operator",
       [] {
         testing::OnnxGraphParts parts;
         parts.nodes.push_back(testing::onnx_node("NoSuchOperator", {"images"}, {"outputs"}, "x"));
         parts.inputs.push_back(testing::onnx_value_info("images", fixed_dims({1, 3, 64, 64})));
         parts.outputs.push_back(testing::onnx_value_info("outputs", fixed_dims({1, 3, 64, 64})));
         return testing::onnx_model(parts);
       }(),
       "cv::dnn cannot import"},
      {"impossible reshape",
       testing::onnx_reshape_model(34, 50, {1, 7, 85}, fixed_dims({1, 7, 85})),
       "cv::dnn cannot import"},
  };
  for (const Case& c : cases) {
    const std::string path = model_file(std::string(c.what) + ".onnx", c.bytes);
    EXPECT_TRUE(mentions(construction_error<YOLOv6>(path), c.message)) << c.what;
    EXPECT_TRUE(mentions(construction_error<SCRFD>(path), c.message)) << c.what;
  }
  const std::string missing = (dir_.path() / "missing.onnx").string();
  EXPECT_TRUE(mentions(construction_error<YOLOv6>(missing), "cannot open the model file"));
  EXPECT_TRUE(mentions(construction_error<SCRFD>(missing), "cannot open the model file"));
}

TEST_F(OnnxModelValidationTest, ModelsBeyondTheLimitsAreRefusedBeforeTheyRun) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"input 8192 x 8192", testing::onnx_identity_model(fixed_dims({1, 3, 8192, 8192})),
       "unusable input: input size 8192x8192 is outside 16..4096"},
      {"input 4097 high", testing::onnx_identity_model(fixed_dims({1, 3, 4097, 640})),
       "is outside 16..4096"},
      // 16 layers of 192 MiB each at the largest permitted input.
      {"3 GiB of layer buffers", testing::onnx_scaled_chain_model(4096, 4096, 16),
       "of layer buffers, more than the 2.0 GiB a model may take"},
  };
  for (const Case& c : cases) {
    const std::string path = model_file(std::string(c.what) + ".onnx", c.bytes);
    EXPECT_TRUE(mentions(construction_error<YOLOv6>(path), c.message)) << c.what;
    EXPECT_TRUE(mentions(construction_error<SCRFD>(path), c.message)) << c.what;
  }
}

TEST(OnnxOutputCheckTest, OutputsOfAnotherShapeOrTypeAreRefused) {
  const std::vector<cv::Mat> outputs{cv::Mat(std::vector<int>{1, 2, 80, 80}, CV_32F),
                                     cv::Mat(std::vector<int>{1, 3549, 85}, CV_32F)};
  const std::vector<std::vector<int>> shapes = float_output_shapes(outputs, "model");
  EXPECT_EQ(shapes, (std::vector<std::vector<int>>{{1, 2, 80, 80}, {1, 3549, 85}}));
  EXPECT_NO_THROW(expect_output_shapes(outputs, shapes, "model"));

  const auto refused = [&](const std::vector<cv::Mat>& changed) {
    try {
      expect_output_shapes(changed, shapes, "parking model");
      return false;
    } catch (const std::runtime_error& e) {
      return std::string(e.what()).find("parking model: the outputs changed shape") == 0;
    }
  };
  EXPECT_TRUE(refused({outputs[0]}));
  EXPECT_TRUE(refused({outputs[0], cv::Mat(std::vector<int>{1, 3548, 85}, CV_32F)}));
  EXPECT_TRUE(refused({outputs[0], cv::Mat(std::vector<int>{1, 3549, 85}, CV_8U)}));
  EXPECT_TRUE(refused({outputs[1], outputs[0]}));
  const cv::Mat wide(10, 200, CV_32F);
  EXPECT_TRUE(refused({outputs[0], wide.colRange(0, 85)}));  // not continuous

  EXPECT_THROW(float_output_shapes({cv::Mat(3, 3, CV_8U)}, "model"), std::runtime_error);
  EXPECT_THROW(float_output_shapes({cv::Mat(3, 3, CV_32FC2)}, "model"), std::runtime_error);
}

// A YOLOv6-format graph whose output rows are the input blob's own values: input [1,3,34,50]
// times 255 reshaped to [1,60,85]. Frame pixels written at chosen places become chosen rows,
// which checks the plane order (R, G, B), the scaling and the decode end to end.
class HandMadeYoloTest : public OnnxModelValidationTest {
 protected:
  static constexpr int kWidth = 50;
  static constexpr int kHeight = 34;
  static constexpr int kPlane = kWidth * kHeight;

  // Writes `values` from flat position `start` of blob plane `rgb_plane` (0 R, 1 G, 2 B).
  static void put(cv::Mat& bgr, int rgb_plane, int start, const std::vector<int>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const int at = start + static_cast<int>(i);
      bgr.at<cv::Vec3b>(at / kWidth, at % kWidth)[2 - rgb_plane] =
          static_cast<unsigned char>(values[i]);
    }
  }
  // Row r of the output starts at blob position 85 r.
  static void put_row(cv::Mat& bgr, int r, const std::vector<int>& values) {
    const int start = 85 * r;
    put(bgr, start / kPlane, start % kPlane, values);
  }
};

TEST_F(HandMadeYoloTest, RowsMadeOfPixelsDecodeToTheirBoxes) {
  const std::string path = model_file(
      "rows.onnx",
      testing::onnx_reshape_model(kHeight, kWidth, {1, 60, 85}, fixed_dims({1, 60, 85}), 255.0f));
  Yolov6OnnxBackend backend(path, InferenceTarget::cpu());
  EXPECT_EQ(backend.input_size(), cv::Size(kWidth, kHeight));
  EXPECT_EQ(backend.rows(), 60);
  EXPECT_EQ(backend.columns(), 85);

  cv::Mat frame(kHeight, kWidth, CV_8UC3, cv::Scalar::all(0));
  // Row 0 (R plane): a car at (15, 12)-(35, 22), objectness 1, class 2 score 1.
  put_row(frame, 0, {25, 17, 20, 10, 1, 0, 0, 1});
  // Row 21 (G plane): a person two pixels to the right.
  put_row(frame, 21, {27, 17, 20, 10, 1, 1});
  // Row 45 (B plane): a second car on the first one, and a bicycle far from both.
  put_row(frame, 45, {26, 18, 20, 10, 1, 0, 0, 1});
  put_row(frame, 50, {5, 5, 6, 6, 1, 0, 1});

  YOLOv6 yolo(std::make_unique<Yolov6OnnxBackend>(path, InferenceTarget::cpu()));
  std::vector<Boxf> by_class;
  yolo.detect(frame, by_class, 0.5f, 0.45f, 100, 2);
  ASSERT_EQ(by_class.size(), 3u);
  const float expected[3][5] = {{15, 12, 35, 22, 2}, {17, 12, 37, 22, 0}, {2, 2, 8, 8, 1}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(by_class[i].valid);
    EXPECT_NEAR(by_class[i].x1, expected[i][0], 1e-3) << i;
    EXPECT_NEAR(by_class[i].y1, expected[i][1], 1e-3) << i;
    EXPECT_NEAR(by_class[i].x2, expected[i][2], 1e-3) << i;
    EXPECT_NEAR(by_class[i].y2, expected[i][3], 1e-3) << i;
    EXPECT_EQ(by_class[i].label, static_cast<unsigned int>(expected[i][4])) << i;
    EXPECT_NEAR(by_class[i].score, 1.0f, 1e-4) << i;
  }
  // Across classes the car also removes the person.
  std::vector<Boxf> hard;
  yolo.detect(frame, hard, 0.5f, 0.45f, 100, 0);
  ASSERT_EQ(hard.size(), 2u);
  EXPECT_EQ(hard[0].label, 2u);
  EXPECT_EQ(hard[1].label, 1u);
  // Top-k, and an unknown kind.
  std::vector<Boxf> one;
  yolo.detect(frame, one, 0.5f, 0.45f, 1, 2);
  EXPECT_EQ(one.size(), 1u);
  EXPECT_THROW(yolo.detect(frame, one, 0.5f, 0.45f, 1, 7), std::invalid_argument);

  // The same frame at twice the size (each pixel a 2x2 block) scales down to the same blob, and
  // the boxes come back at twice the size.
  cv::Mat twice;
  cv::resize(frame, twice, {}, 2, 2, cv::INTER_NEAREST);
  std::vector<Boxf> doubled;
  yolo.detect(twice, doubled, 0.5f, 0.45f, 100, 2);
  ASSERT_EQ(doubled.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(doubled[i].x1, 2 * expected[i][0], 1e-2) << i;
    EXPECT_NEAR(doubled[i].y2, 2 * expected[i][3], 1e-2) << i;
  }
  // BGRA frames give the same; a frame of another type is refused.
  cv::Mat bgra;
  cv::cvtColor(frame, bgra, cv::COLOR_BGR2BGRA);
  std::vector<Boxf> from_bgra;
  yolo.detect(bgra, from_bgra, 0.5f, 0.45f, 100, 2);
  ASSERT_EQ(from_bgra.size(), 3u);
  EXPECT_EQ(from_bgra[1].label, 0u);
  std::vector<Boxf> none;
  EXPECT_THROW(yolo.detect(cv::Mat(), none, 0.5f, 0.45f, 100, 2), std::invalid_argument);
  cv::Mat floats;
  frame.convertTo(floats, CV_32F);
  EXPECT_THROW(yolo.detect(floats, none, 0.5f, 0.45f, 100, 2), std::invalid_argument);
  EXPECT_TRUE(none.empty());
}

TEST_F(HandMadeYoloTest, SymbolicInputSizeTakesTheExportSize) {
  testing::OnnxGraphParts parts;
  parts.nodes.push_back(testing::onnx_node("Identity", {"images"}, {"outputs"}, "id"));
  parts.inputs.push_back(
      testing::onnx_value_info("images", {{1, ""}, {3, ""}, {0, "h"}, {0, "w"}}));
  parts.outputs.push_back(
      testing::onnx_value_info("outputs", {{1, ""}, {3, ""}, {0, "h"}, {0, "w"}}));
  const std::string path = model_file("symbolic.onnx", testing::onnx_model(parts));
  // The size is taken as 640x640; the image-shaped output is still refused.
  const std::string error = construction_error<YOLOv6>(path);
  EXPECT_TRUE(mentions(error, "outputs [1,3,640,640]")) << error;
}

}  // namespace
}  // namespace framelens
