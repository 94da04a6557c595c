// SCRFD on the real face model and photographs: counts, places, landmarks, and the mapping back
// from the letterbox for frames of other sizes, shapes and pixel formats.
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
#include "components/scrfd/scrfd.h"
#include "components/scrfd/scrfd_onnx_backend.h"
#include "components/yolov6/yolov6.h"
#include "support/letterbox_pair.h"
#include "support/shared_files.h"

namespace framelens {
namespace {

constexpr char kModel[] = "models/scrfd_2.5g_bnkps_shape640x640.onnx";

std::vector<BoxfWithLandmarksType> faces_in(SCRFD& scrfd, const cv::Mat& frame) {
  std::vector<BoxfWithLandmarksType> faces;
  scrfd.detect(frame, faces, 0.6f, 0.45f, 400);
  return faces;
}

cv::Rect2f rect_of(const Boxf& b) {
  return {b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1};
}

// Every record valid, inside the frame, best first, with five landmarks in or near its box and
// the eyes above the mouth.
void expect_well_formed(const std::vector<BoxfWithLandmarksType>& faces, cv::Size frame) {
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const BoxfWithLandmarksType& f = faces[i];
    SCOPED_TRACE("face " + std::to_string(i));
    EXPECT_TRUE(f.valid);
    EXPECT_TRUE(f.box.valid);
    EXPECT_TRUE(f.landmarks.valid);
    EXPECT_GT(f.box.score, 0.6f);
    if (i > 0) {
      EXPECT_LE(f.box.score, faces[i - 1].box.score);
    }
    EXPECT_GE(f.box.x1, 0);
    EXPECT_GE(f.box.y1, 0);
    EXPECT_LE(f.box.x2, frame.width);
    EXPECT_LE(f.box.y2, frame.height);
    EXPECT_LT(f.box.x1, f.box.x2);
    EXPECT_LT(f.box.y1, f.box.y2);
    ASSERT_EQ(f.landmarks.points.size(), 5u);
    const float mx = 0.1f * (f.box.x2 - f.box.x1), my = 0.1f * (f.box.y2 - f.box.y1);
    for (const cv::Point2f& p : f.landmarks.points) {
      EXPECT_GE(p.x, f.box.x1 - mx);
      EXPECT_LE(p.x, f.box.x2 + mx);
      EXPECT_GE(p.y, f.box.y1 - my);
      EXPECT_LE(p.y, f.box.y2 + my);
    }
    const auto& pt = f.landmarks.points;
    EXPECT_LT(std::max(pt[0].y, pt[1].y), std::min(pt[3].y, pt[4].y));  // eyes above the mouth
    EXPECT_LT(pt[0].x, pt[1].x);                                        // left eye, right eye
    EXPECT_LT(pt[3].x, pt[4].x);                                        // mouth corners
  }
}

class ScrfdModelTest : public ::testing::Test {
 protected:
  // Loads the model once for the suite.
  SCRFD& scrfd(const std::filesystem::path& model) {
    static std::unique_ptr<SCRFD> shared;
    if (!shared) shared = std::make_unique<SCRFD>(model.string());
    return *shared;
  }
};

TEST_F(ScrfdModelTest, FindsTheEightChildrenWhereTheyAre) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, kModel);
  FRAMELENS_REQUIRE_SHARED_FILE(image, "media/faces_8_children.jpg");
  const cv::Mat frame = cv::imread(image.string());
  const std::vector<BoxfWithLandmarksType> faces = faces_in(scrfd(model), frame);
  ASSERT_EQ(faces.size(), 8u);
  expect_well_formed(faces, frame.size());
  // The eight faces as seen in the picture (forehead to chin, ear to ear roughly).
  const cv::Rect2f expected[] = {{160, 130, 118, 150}, {322, 105, 94, 125},  {507, 118, 120, 150},
                                 {710, 170, 95, 128},  {164, 333, 140, 176}, {362, 270, 131, 160},
                                 {573, 318, 128, 155}, {832, 306, 126, 146}};
  std::vector<bool> matched(8, false);
  for (const cv::Rect2f& e : expected) {
    int best = -1;
    float best_iou = 0.0f;
    for (int i = 0; i < 8; ++i) {
      const float iou = intersection_over_union(e, rect_of(faces[i].box));
      if (!matched[i] && iou > best_iou) best = i, best_iou = iou;
    }
    EXPECT_GT(best_iou, 0.6f) << "face near " << e;
    if (best >= 0) matched[best] = true;
  }
}

TEST_F(ScrfdModelTest, FindsTheGroupOfTwentySix) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, kModel);
  FRAMELENS_REQUIRE_SHARED_FILE(image, "media/faces_group_26.jpg");
  const cv::Mat frame = cv::imread(image.string());
  const std::vector<BoxfWithLandmarksType> faces = faces_in(scrfd(model), frame);
  EXPECT_GE(faces.size(), 25u);
  EXPECT_LE(faces.size(), 27u);
  expect_well_formed(faces, frame.size());
  // Faces of 31-47 pixels, in the upper two thirds of the picture.
  for (const BoxfWithLandmarksType& f : faces) {
    EXPECT_GT(f.box.x2 - f.box.x1, 20);
    EXPECT_LT(f.box.x2 - f.box.x1, 70);
    EXPECT_LT(f.box.y2, 420);
  }
}

// Each face of `small` at twice the size is a face of `large`, within `tolerance` pixels.
void expect_scaled_by_two(const std::vector<BoxfWithLandmarksType>& small,
                          const std::vector<BoxfWithLandmarksType>& large, float tolerance,
                          const std::string& what) {
  ASSERT_FALSE(small.empty()) << what;
  EXPECT_EQ(small.size(), large.size()) << what;
  for (const BoxfWithLandmarksType& s : small) {
    const BoxfWithLandmarksType* match = nullptr;
    float distance = 1e9f;
    for (const BoxfWithLandmarksType& l : large) {
      const float d =
          std::max({std::abs(l.box.x1 - 2 * s.box.x1), std::abs(l.box.y1 - 2 * s.box.y1),
                    std::abs(l.box.x2 - 2 * s.box.x2), std::abs(l.box.y2 - 2 * s.box.y2)});
      if (d < distance) distance = d, match = &l;
    }
    ASSERT_NE(match, nullptr);
    EXPECT_LE(distance, tolerance) << what << ": face at " << rect_of(s.box) << " x2";
    for (int p = 0; p < 5; ++p) {
      EXPECT_NEAR(match->landmarks.points[p].x, 2 * s.landmarks.points[p].x, tolerance) << what;
      EXPECT_NEAR(match->landmarks.points[p].y, 2 * s.landmarks.points[p].y, tolerance) << what;
    }
  }
}

TEST_F(ScrfdModelTest, FramesOfOtherSizesAndShapesMapBack) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, kModel);
  FRAMELENS_REQUIRE_SHARED_FILE(children, "media/faces_8_children.jpg");
  FRAMELENS_REQUIRE_SHARED_FILE(group, "media/faces_group_26.jpg");
  const cv::Mat kids = cv::imread(children.string());
  const cv::Mat crowd = cv::imread(group.string());
  struct Case {
    const char* what;
    cv::Mat large;
  };
  const Case cases[] = {
      {"landscape, half of it smaller than the input", kids},
      {"portrait", kids(cv::Rect(310, 60, 396, 700)).clone()},
      {"very wide", crowd(cv::Rect(0, 40, 1024, 240)).clone()},
      {"tall and narrow", kids(cv::Rect(140, 90, 360, 678)).clone()},
  };
  for (const Case& c : cases) {
    // The picture and its half, each resampled its own way: within a few pixels.
    cv::Mat small;
    cv::resize(c.large, small, {}, 0.5, 0.5, cv::INTER_AREA);
    expect_scaled_by_two(faces_in(scrfd(model), small), faces_in(scrfd(model), c.large), 4.0f,
                         c.what);
    // The picture at its size inside the network input and the same at twice that size made of
    // 2x2 blocks letterbox into the very same blob: the faces agree to a fraction of a pixel.
    const testing::LetterboxPair pair = testing::same_blob_pair(c.large, {640, 640});
    expect_scaled_by_two(faces_in(scrfd(model), pair.small), faces_in(scrfd(model), pair.large),
                         0.05f, c.what + std::string(", same blob"));
  }
}

TEST_F(ScrfdModelTest, AMirroredFrameGivesMirroredFaces) {
  // Checks that anchors sit where the model puts them: a misplaced anchor centre would shift
  // every box one way, which mirroring turns into the opposite way.
  FRAMELENS_REQUIRE_SHARED_FILE(model, kModel);
  FRAMELENS_REQUIRE_SHARED_FILE(image, "media/faces_8_children.jpg");
  const cv::Mat frame = cv::imread(image.string());
  cv::Mat mirrored;
  cv::flip(frame, mirrored, 1);
  const std::vector<BoxfWithLandmarksType> a = faces_in(scrfd(model), frame);
  const std::vector<BoxfWithLandmarksType> b = faces_in(scrfd(model), mirrored);
  ASSERT_EQ(a.size(), b.size());
  const float w = static_cast<float>(frame.cols);
  float sum_left = 0, sum_right = 0;
  for (const BoxfWithLandmarksType& f : a) {
    float best = 1e9f;
    const BoxfWithLandmarksType* m = nullptr;
    for (const BoxfWithLandmarksType& g : b) {
      const float d = std::abs((w - g.box.x2) - f.box.x1) + std::abs(g.box.y1 - f.box.y1);
      if (d < best) best = d, m = &g;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_NEAR(w - m->box.x2, f.box.x1, 6.0f);
    EXPECT_NEAR(w - m->box.x1, f.box.x2, 6.0f);
    EXPECT_NEAR(m->box.y1, f.box.y1, 6.0f);
    sum_left += (w - m->box.x2) - f.box.x1;
    sum_right += (w - m->box.x1) - f.box.x2;
    // The mirrored face's right eye is this face's left eye.
    EXPECT_NEAR(w - m->landmarks.points[1].x, f.landmarks.points[0].x, 6.0f);
  }
  // No systematic shift: on average the edges agree within two pixels.
  EXPECT_LT(std::abs(sum_left / a.size()), 2.0f);
  EXPECT_LT(std::abs(sum_right / a.size()), 2.0f);
}

TEST_F(ScrfdModelTest, GreyBgraAndViewFramesWork) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, kModel);
  FRAMELENS_REQUIRE_SHARED_FILE(image, "media/faces_8_children.jpg");
  const cv::Mat frame = cv::imread(image.string());
  const std::vector<BoxfWithLandmarksType> reference = faces_in(scrfd(model), frame);

  cv::Mat bgra;
  cv::cvtColor(frame, bgra, cv::COLOR_BGR2BGRA);
  const std::vector<BoxfWithLandmarksType> from_bgra = faces_in(scrfd(model), bgra);
  ASSERT_EQ(from_bgra.size(), reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    EXPECT_EQ(from_bgra[i].box.x1, reference[i].box.x1);
    EXPECT_EQ(from_bgra[i].box.y2, reference[i].box.y2);
    EXPECT_EQ(from_bgra[i].landmarks.points[2], reference[i].landmarks.points[2]);
  }

  cv::Mat grey;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  const std::vector<BoxfWithLandmarksType> from_grey = faces_in(scrfd(model), grey);
  EXPECT_GE(from_grey.size(), 7u);
  EXPECT_LE(from_grey.size(), 8u);
  expect_well_formed(from_grey, grey.size());

  // A view into a larger image: the same faces, moved by the view's corner.
  cv::Mat canvas(1000, 1300, CV_8UC3, cv::Scalar(90, 120, 150));
  frame.copyTo(canvas(cv::Rect(200, 150, frame.cols, frame.rows)));
  const cv::Mat view = canvas(cv::Rect(200, 150, frame.cols, frame.rows));
  const std::vector<BoxfWithLandmarksType> from_view = faces_in(scrfd(model), view);
  ASSERT_EQ(from_view.size(), reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    EXPECT_EQ(from_view[i].box.x1, reference[i].box.x1);
    EXPECT_EQ(from_view[i].box.y1, reference[i].box.y1);
  }
  // The canvas itself: the same faces, offset by the corner where the picture was put.
  const std::vector<BoxfWithLandmarksType> on_canvas = faces_in(scrfd(model), canvas);
  EXPECT_EQ(on_canvas.size(), reference.size());
  for (const BoxfWithLandmarksType& f : on_canvas) {
    float best = 1e9f;
    for (const BoxfWithLandmarksType& r : reference) {
      best =
          std::min(best, std::abs(f.box.x1 - 200 - r.box.x1) + std::abs(f.box.y1 - 150 - r.box.y1));
    }
    EXPECT_LT(best, 10.0f);
  }
}

TEST_F(ScrfdModelTest, RepeatedCallsGiveTheSameFaces) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, kModel);
  FRAMELENS_REQUIRE_SHARED_FILE(children, "media/faces_8_children.jpg");
  FRAMELENS_REQUIRE_SHARED_FILE(group, "media/faces_group_26.jpg");
  const cv::Mat kids = cv::imread(children.string());
  const cv::Mat crowd = cv::imread(group.string());
  const std::vector<BoxfWithLandmarksType> first = faces_in(scrfd(model), kids);
  faces_in(scrfd(model), crowd);  // another size in between: the padding is redrawn
  const std::vector<BoxfWithLandmarksType> again = faces_in(scrfd(model), kids);
  ASSERT_EQ(first.size(), again.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].box.x1, again[i].box.x1);
    EXPECT_EQ(first[i].box.score, again[i].box.score);
  }
  // Top-k and the list's own contents.
  std::vector<BoxfWithLandmarksType> three;
  scrfd(model).detect(kids, three, 0.6f, 0.45f, 3);
  ASSERT_EQ(three.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(three[i].box.score, first[i].box.score);
  std::vector<BoxfWithLandmarksType> none;
  EXPECT_THROW(scrfd(model).detect(cv::Mat(), none, 0.6f, 0.45f, 400), std::invalid_argument);
  EXPECT_THROW(scrfd(model).detect(cv::Mat(10, 10, CV_16UC3), none, 0.6f, 0.45f, 400),
               std::invalid_argument);
}

TEST_F(ScrfdModelTest, ReadsTheModelsSignature) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, kModel);
  std::ifstream in(model, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  const OnnxGraphSignature s = read_onnx_signature(bytes.data(), bytes.size());
  ASSERT_EQ(s.inputs.size(), 1u);
  EXPECT_EQ(s.inputs[0].name, "input.1");
  EXPECT_EQ(s.inputs[0].dims, (std::vector<int64_t>{1, 3, 640, 640}));
  EXPECT_EQ(s.outputs.size(), 9u);
  EXPECT_EQ(s.outputs[0].name, "score_8");

  ScrfdOnnxBackend backend(model.string(), InferenceTarget::cpu());
  EXPECT_EQ(backend.input_size(), cv::Size(640, 640));
  ASSERT_EQ(backend.levels().size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(backend.levels()[i].stride, 8 << i);
    EXPECT_EQ(backend.levels()[i].anchors, 2);
    EXPECT_EQ(backend.levels()[i].layout, ScrfdLayout::kMaps);
  }
}

TEST_F(ScrfdModelTest, TheDetectorsRefuseEachOthersModels) {
  FRAMELENS_REQUIRE_SHARED_FILE(face, kModel);
  FRAMELENS_REQUIRE_SHARED_FILE(parking, "models/yolox_nano_yolov6io_416.onnx");
  EXPECT_THROW(SCRFD{parking.string()}, std::runtime_error);
  EXPECT_THROW(YOLOv6{face.string()}, std::runtime_error);
}

}  // namespace
}  // namespace framelens
