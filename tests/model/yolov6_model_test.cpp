// YOLOv6 on the re-wrapped YOLOX-nano COCO detector: objects found at the right places, the
// suppression kinds, and the mapping back for frames of other sizes, shapes and pixel formats.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/boxes/nms.h"
#include "components/onnx/onnx_shape.h"
#include "components/yolov6/yolov6.h"
#include "components/yolov6/yolov6_onnx_backend.h"
#include "support/letterbox_pair.h"
#include "support/shared_files.h"

namespace framelens {
namespace {

constexpr char kModel[] = "models/yolox_nano_yolov6io_416.onnx";
constexpr unsigned int kPerson = 0, kBicycle = 1, kCar = 2, kTruck = 7, kDog = 16;

std::vector<Boxf> objects_in(YOLOv6& yolo, const cv::Mat& frame, unsigned int kind = 2,
                             float threshold = 0.5f) {
  std::vector<Boxf> found;
  yolo.detect(frame, found, threshold, 0.45f, 100, kind);
  return found;
}

cv::Rect2f rect_of(const Boxf& b) {
  return {b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1};
}

// The best overlap of `region` with a detection of one of `labels`.
float best_iou(const std::vector<Boxf>& found, const cv::Rect2f& region,
               std::initializer_list<unsigned int> labels) {
  float best = 0.0f;
  for (const Boxf& b : found) {
    for (unsigned int label : labels) {
      if (b.label == label) best = std::max(best, intersection_over_union(region, rect_of(b)));
    }
  }
  return best;
}

void expect_well_formed(const std::vector<Boxf>& found, cv::Size frame, float threshold) {
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Boxf& b = found[i];
    EXPECT_TRUE(b.valid) << i;
    EXPECT_GT(b.score, threshold) << i;
    if (i > 0) {
      EXPECT_LE(b.score, found[i - 1].score) << i;
    }
    EXPECT_LT(b.label, 80u) << i;
    EXPECT_GE(b.x1, 0) << i;
    EXPECT_GE(b.y1, 0) << i;
    EXPECT_LE(b.x2, frame.width) << i;
    EXPECT_LE(b.y2, frame.height) << i;
    EXPECT_LT(b.x1, b.x2) << i;
    EXPECT_LT(b.y1, b.y2) << i;
  }
}

class Yolov6ModelTest : public ::testing::Test {
 protected:
  YOLOv6& yolo(const std::filesystem::path& model) {
    static std::unique_ptr<YOLOv6> shared;
    if (!shared) shared = std::make_unique<YOLOv6>(model.string());
    return *shared;
  }
};

// Where the objects are in dog.jpg (768x576), from looking at the picture.
const cv::Rect2f kDogRegion(130, 215, 185, 325);      // the dog sitting on the porch
const cv::Rect2f kBicycleRegion(120, 130, 450, 290);  // the bicycle, wheels to handlebar
const cv::Rect2f kPickupRegion(465, 75, 225, 95);     // the white pickup across the street

TEST_F(Yolov6ModelTest, FindsTheDogTheBicycleAndThePickup) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, kModel);
  FRAMELENS_REQUIRE_SHARED_FILE(image, "media/dog.jpg");
  const cv::Mat frame = cv::imread(image.string());
  const std::vector<Boxf> found = objects_in(yolo(model), frame);
  expect_well_formed(found, frame.size(), 0.5f);
  EXPECT_GT(best_iou(found, kDogRegion, {kDog}), 0.6f);
  EXPECT_GT(best_iou(found, kBicycleRegion, {kBicycle}), 0.6f);
  EXPECT_GT(best_iou(found, kPickupRegion, {kCar, kTruck}), 0.6f);
  EXPECT_LE(found.size(), 5u);
}

TEST_F(Yolov6ModelTest, FindsTheParkedCarsWhereTheyAre) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, kModel);
  FRAMELENS_REQUIRE_SHARED_FILE(image, "media/parking_cctv_qengineering.jpg");
  const cv::Mat frame = cv::imread(image.string());
  const std::vector<Boxf> found = objects_in(yolo(model), frame);
  expect_well_formed(found, frame.size(), 0.5f);
  int cars = 0, people = 0;
  for (const Boxf& b : found) {
    cars += b.label == kCar;
    people += b.label == kPerson;
  }
  EXPECT_GE(cars, 5);
  EXPECT_GE(people, 5);
  // Cars in the 1312x816 picture, from looking at it.
  const cv::Rect2f cars_seen[] = {
      {455, 157, 173, 68},   // the red saloon by the building
      {766, 205, 216, 85},   // the silver saloon top right
      {868, 293, 125, 117},  // the dark car facing us
      {202, 440, 360, 132},  // the white saloon in front of the row
      {548, 450, 204, 212},  // the silver minivan in the middle
  };
  int matched = 0;
  for (const cv::Rect2f& car : cars_seen) {
    const float iou = best_iou(found, car, {kCar, kTruck});
    matched += iou > 0.6f;
    EXPECT_GT(iou, 0.4f) << car;
  }
  EXPECT_GE(matched, 4);
  // The people walking in the middle of the square are found as people.
  EXPECT_GT(best_iou(found, {716, 563, 52, 145}, {kPerson}), 0.5f);
  EXPECT_GT(best_iou(found, {626, 260, 34, 92}, {kPerson}), 0.5f);
}

TEST_F(Yolov6ModelTest, ClassAwareSuppressionKeepsMoreThanHardSuppression) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, kModel);
  FRAMELENS_REQUIRE_SHARED_FILE(image, "media/parking_cctv_qengineering.jpg");
  const cv::Mat frame = cv::imread(image.string());
  const std::vector<Boxf> by_class = objects_in(yolo(model), frame, 2, 0.25f);
  const std::vector<Boxf> hard = objects_in(yolo(model), frame, 0, 0.25f);
  const std::vector<Boxf> blended = objects_in(yolo(model), frame, 1, 0.25f);
  expect_well_formed(by_class, frame.size(), 0.25f);
  expect_well_formed(hard, frame.size(), 0.25f);
  expect_well_formed(blended, frame.size(), 0.25f);
  EXPECT_GE(by_class.size(), hard.size());
  EXPECT_EQ(blended.size(), hard.size());
  // Kind 2 keeps overlapping boxes of different classes; kind 0 never does.
  const auto overlapping_other_class = [](const std::vector<Boxf>& found) {
    int pairs = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
      for (std::size_t j = i + 1; j < found.size(); ++j) {
        pairs += found[i].label != found[j].label &&
                 intersection_over_union(rect_of(found[i]), rect_of(found[j])) > 0.45f;
      }
    }
    return pairs;
  };
  EXPECT_EQ(overlapping_other_class(hard), 0);
  EXPECT_GT(overlapping_other_class(by_class), 0);  // the car seen as car and as truck
}

// Each confident detection of `large` is a detection of `small` at twice the size: every edge
// within `tolerance` pixels plus `relative` of the box's larger side, and the median box within
// `tolerance`.
void expect_scaled_by_two(const std::vector<Boxf>& small, const std::vector<Boxf>& large,
                          float tolerance, float relative, const std::string& what) {
  std::vector<float> distances;
  for (const Boxf& l : large) {
    if (l.score < 0.6f) continue;  // the weak ones may fall either side of the threshold
    float distance = 1e9f;
    for (const Boxf& s : small) {
      if (s.label != l.label) continue;
      distance =
          std::min(distance, std::max({std::abs(l.x1 - 2 * s.x1), std::abs(l.y1 - 2 * s.y1),
                                       std::abs(l.x2 - 2 * s.x2), std::abs(l.y2 - 2 * s.y2)}));
    }
    const float size = std::max(l.x2 - l.x1, l.y2 - l.y1);
    EXPECT_LE(distance, tolerance + relative * size)
        << what << ": label " << l.label << " at " << rect_of(l);
    distances.push_back(distance);
  }
  ASSERT_FALSE(distances.empty()) << what;
  std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
  EXPECT_LE(distances[distances.size() / 2], tolerance) << what << ": median";
}

TEST_F(Yolov6ModelTest, FramesOfOtherSizesAndShapesMapBack) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, kModel);
  FRAMELENS_REQUIRE_SHARED_FILE(dog, "media/dog.jpg");
  FRAMELENS_REQUIRE_SHARED_FILE(parking, "media/parking_cctv_qengineering.jpg");
  const cv::Mat porch = cv::imread(dog.string());
  const cv::Mat square = cv::imread(parking.string());
  struct Case {
    const char* what;
    cv::Mat scene;
  };
  const Case cases[] = {
      {"landscape", porch},
      {"portrait", porch(cv::Rect(100, 120, 280, 456)).clone()},
      {"very wide", square(cv::Rect(0, 420, 1312, 300)).clone()},
      {"tall and narrow", square(cv::Rect(540, 180, 460, 600)).clone()},
  };
  for (const Case& c : cases) {
    // Exactly the same network input: the boxes agree to a fraction of a pixel.
    const testing::LetterboxPair pair = testing::same_blob_pair(c.scene, {416, 416});
    ASSERT_LE(pair.small.cols, 416);
    ASSERT_LE(pair.small.rows, 416);
    expect_scaled_by_two(objects_in(yolo(model), pair.small), objects_in(yolo(model), pair.large),
                         0.05f, 0.0f, c.what);
    // The scene and its half, each resampled its own way: within a few pixels, give or take
    // the network's own doubt about a box's extent.
    cv::Mat half;
    cv::resize(c.scene, half, {}, 0.5, 0.5, cv::INTER_AREA);
    expect_scaled_by_two(objects_in(yolo(model), half), objects_in(yolo(model), c.scene), 6.0f,
                         0.1f, c.what + std::string(", resampled"));
  }
}

TEST_F(Yolov6ModelTest, GreyBgraAndViewFramesWork) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, kModel);
  FRAMELENS_REQUIRE_SHARED_FILE(image, "media/dog.jpg");
  const cv::Mat frame = cv::imread(image.string());
  const std::vector<Boxf> reference = objects_in(yolo(model), frame);

  cv::Mat bgra;
  cv::cvtColor(frame, bgra, cv::COLOR_BGR2BGRA);
  const std::vector<Boxf> from_bgra = objects_in(yolo(model), bgra);
  ASSERT_EQ(from_bgra.size(), reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    EXPECT_EQ(from_bgra[i].label, reference[i].label);
    EXPECT_EQ(from_bgra[i].x1, reference[i].x1);
    EXPECT_EQ(from_bgra[i].score, reference[i].score);
  }

  cv::Mat grey;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  const std::vector<Boxf> from_grey = objects_in(yolo(model), grey);
  expect_well_formed(from_grey, grey.size(), 0.5f);
  EXPECT_GT(best_iou(from_grey, kDogRegion, {kDog}), 0.5f);

  cv::Mat canvas(800, 1000, CV_8UC3, cv::Scalar(60, 60, 60));
  frame.copyTo(canvas(cv::Rect(100, 50, frame.cols, frame.rows)));
  const std::vector<Boxf> from_view =
      objects_in(yolo(model), canvas(cv::Rect(100, 50, frame.cols, frame.rows)));
  ASSERT_EQ(from_view.size(), reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    EXPECT_EQ(from_view[i].x1, reference[i].x1);
    EXPECT_EQ(from_view[i].y2, reference[i].y2);
  }

  std::vector<Boxf> none;
  EXPECT_THROW(yolo(model).detect(cv::Mat(), none, 0.5f, 0.45f, 100, 2), std::invalid_argument);
  EXPECT_THROW(yolo(model).detect(cv::Mat(8, 8, CV_32FC3), none, 0.5f, 0.45f, 100, 2),
               std::invalid_argument);
  EXPECT_THROW(yolo(model).detect(frame, none, 0.5f, 0.45f, 100, 3), std::invalid_argument);
  EXPECT_TRUE(none.empty());
}

TEST_F(Yolov6ModelTest, ReadsTheInputSizeFromTheModel) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, kModel);
  std::ifstream in(model, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  const OnnxGraphSignature s = read_onnx_signature(bytes.data(), bytes.size());
  ASSERT_EQ(s.inputs.size(), 1u);
  EXPECT_EQ(s.inputs[0].name, "images");
  EXPECT_EQ(image_input_size(s, {640, 640}, "parking model"), cv::Size(416, 416));
  ASSERT_EQ(s.outputs.size(), 1u);
  EXPECT_EQ(s.outputs[0].name, "outputs");
  EXPECT_EQ(s.outputs[0].dims, (std::vector<int64_t>{1, 3549, 85}));

  Yolov6OnnxBackend backend(model.string(), InferenceTarget::cpu());
  EXPECT_EQ(backend.input_size(), cv::Size(416, 416));
  EXPECT_EQ(backend.rows(), 3549);
  EXPECT_EQ(backend.columns(), 85);
}

}  // namespace
}  // namespace framelens
