// Legible annotated frames: labels inside the frame and off each other, colours per track or
// class with faces and vehicles apart, images named after their source files.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "outputs/annotation_colours.h"
#include "outputs/annotator.h"
#include "outputs/label_layout.h"
#include "testkit/temp_dir.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;

TEST(LabelLayout, FitInsideMovesInAtEveryEdge) {
  const cv::Size frame(100, 80);
  struct Case {
    cv::Rect given, fitted;
  };
  const Case cases[] = {
      {{10, 10, 30, 12}, {10, 10, 30, 12}},   // inside already
      {{90, 10, 30, 12}, {70, 10, 30, 12}},   // past the right edge
      {{10, 75, 30, 12}, {10, 68, 30, 12}},   // past the bottom
      {{-5, -9, 30, 12}, {0, 0, 30, 12}},     // past the left and the top
      {{95, 79, 30, 12}, {70, 68, 30, 12}},   // the bottom right corner
      {{50, 10, 130, 12}, {0, 10, 130, 12}},  // wider than the frame: starts at its left
  };
  for (const Case& c : cases) EXPECT_EQ(fit_inside(c.given, frame), c.fitted) << c.given;
}

TEST(LabelLayout, AboveElseBelowElseInside) {
  const cv::Size frame(200, 200);
  const cv::Size label(40, 10);
  const cv::Rect box(50, 50, 60, 60);
  struct Case {
    std::string name;
    std::vector<cv::Rect> taken;  // labels placed before, each with a tiny box of its own
    cv::Rect expected;
  };
  const Case cases[] = {
      {"room above", {}, {50, 40, 40, 10}},
      {"above taken", {{50, 40, 40, 10}}, {50, 110, 40, 10}},
      {"above and below taken", {{50, 40, 40, 10}, {50, 110, 40, 10}}, {50, 50, 40, 10}},
      // Everything covered: the place overlapping least (here below, half covered).
      {"all covered", {{50, 40, 40, 10}, {50, 50, 40, 10}, {70, 110, 40, 10}}, {50, 110, 40, 10}},
  };
  for (const Case& c : cases) {
    std::vector<LabelRequest> requests;
    // A request whose box sits where its label is to go above, so that its label lands on it
    // exactly: the label above a box at (x, y + h) is at (x, y).
    for (const cv::Rect& taken : c.taken) {
      requests.push_back({cv::Rect(taken.x, taken.y + taken.height, 1, 1), taken.size()});
    }
    requests.push_back({box, label});
    const std::vector<cv::Rect> placed = place_labels(requests, frame);
    for (std::size_t i = 0; i < c.taken.size(); ++i) ASSERT_EQ(placed[i], c.taken[i]) << c.name;
    EXPECT_EQ(placed.back(), c.expected) << c.name;
  }
}

TEST(LabelLayout, BoxesAtTheEdgesGetLabelsInsideTheFrame) {
  const cv::Size frame(320, 240);
  const std::vector<LabelRequest> requests = {
      {{300, 100, 20, 40}, {60, 14}},  // at the right edge
      {{0, 0, 50, 50}, {60, 14}},      // at the top left corner: above does not fit
      {{100, 200, 50, 40}, {60, 14}},  // at the bottom
  };
  for (const cv::Rect& label : place_labels(requests, frame)) {
    EXPECT_EQ(label & cv::Rect(cv::Point(0, 0), frame), label) << label;
  }
}

TEST(AnnotationColours, TracksKeepTheirColourAndNeighboursDiffer) {
  EXPECT_EQ(track_colour(7), track_colour(7));
  std::set<std::vector<double>> distinct;
  for (std::uint32_t track = 1; track <= 12; ++track) {
    const cv::Scalar c = track_colour(track);
    distinct.insert({c[0], c[1], c[2]});
    EXPECT_NE(c, kFaceColour);
    EXPECT_NE(c, kVehicleColour);
  }
  EXPECT_EQ(distinct.size(), 12u);
  EXPECT_NE(class_colour(0), class_colour(2));
}

TEST(AnnotationColours, HuesKeepAwayFromFacesAndVehicles) {
  for (double raw = 0.0; raw < 360.0; raw += 0.5) {
    const double hue = spread_hue(raw);
    EXPECT_GE(hue, 0.0);
    EXPECT_LT(std::abs(hue - 30.0) < 10.0 || std::abs(hue - 100.0) < 10.0, true) << raw;
  }
  EXPECT_EQ(text_colour_on(cv::Scalar(0, 255, 255)), cv::Scalar(0, 0, 0));      // on yellow: black
  EXPECT_EQ(text_colour_on(cv::Scalar(0, 0, 200)), cv::Scalar(255, 255, 255));  // on red: white
}

FrameResult objects_frame(std::vector<ObjectResult> objects) {
  FrameResult result;
  result.width = 320;
  result.height = 240;
  result.objects = std::move(objects);
  return result;
}

ObjectResult person(cv::Rect box, std::optional<std::uint32_t> track) {
  ObjectResult object;
  object.box = box;
  object.class_id = 0;
  object.confidence_permille = 900;
  object.track = track;
  return object;
}

cv::Scalar colour_at(const cv::Mat& canvas, cv::Point point) {
  const cv::Vec3b c = canvas.at<cv::Vec3b>(point);
  return cv::Scalar(c[0], c[1], c[2]);
}

TEST(DrawResults, ColoursFollowTheTrackWhenTrackingElseTheClass) {
  cv::Mat canvas(240, 320, CV_8UC3, cv::Scalar::all(0));
  draw_results(canvas,
               objects_frame({person({20, 60, 60, 100}, 3u), person({200, 60, 60, 100}, 4u)}));
  // The left edge of each box, below where any label could lie.
  EXPECT_EQ(colour_at(canvas, {20, 140}), track_colour(3));
  EXPECT_EQ(colour_at(canvas, {200, 140}), track_colour(4));

  cv::Mat untracked(240, 320, CV_8UC3, cv::Scalar::all(0));
  draw_results(untracked,
               objects_frame({person({20, 60, 60, 100}, {}), person({200, 60, 60, 100}, {})}));
  EXPECT_EQ(colour_at(untracked, {20, 140}), class_colour(0));
  EXPECT_EQ(colour_at(untracked, {200, 140}), class_colour(0));
}

TEST(DrawResults, FacesAndVehiclesKeepTheirColours) {
  cv::Mat canvas(240, 320, CV_8UC3, cv::Scalar::all(0));
  FrameResult result = objects_frame({});
  FaceResult face;
  face.crop_box = cv::Rect(20, 60, 60, 100);
  face.track_id = 5;
  result.faces = std::vector<FaceResult>{face};
  result.vehicles = std::vector<VehicleResult>{{cv::Rect(200, 60, 60, 100), 0}};
  draw_results(canvas, result);
  EXPECT_EQ(colour_at(canvas, {20, 140}), kFaceColour);
  EXPECT_EQ(colour_at(canvas, {200, 140}), kVehicleColour);
}

TEST(DrawResults, ALabelAtTheCornerIsDrawnWhole) {
  // A small box in the bottom right corner: its label, far wider than the box, goes above it,
  // moved in so that it ends at the right edge instead of being cut there.
  cv::Mat canvas(240, 320, CV_8UC3, cv::Scalar::all(0));
  draw_results(canvas, objects_frame({person({300, 228, 20, 12}, 1u)}));
  const cv::Scalar band = track_colour(1);
  const int row = 226;  // inside the band, which ends just above the box
  int band_pixels = 0;
  for (int x = 0; x < 320; ++x) {
    if (colour_at(canvas, {x, row}) == band) ++band_pixels;
  }
  EXPECT_GT(band_pixels, 60);  // "person #1 90%" in full
  EXPECT_EQ(colour_at(canvas, {319, row}), band);
}

TEST(Annotator, ImagesAreNamedAfterTheirSourceFiles) {
  framelens::testing::TempDir dir;
  Annotator annotator(dir.path(), 2, /*as_video=*/false, 0.0);
  const cv::Mat frame(40, 40, CV_8UC3, cv::Scalar::all(0));
  struct Step {
    std::string file;
    long long frame;
    std::string written;
  };
  const Step steps[] = {
      {"lobby.jpg", 0, "camera2_lobby.jpg"},
      {"lobby.png", 1, "camera2_lobby_frame000001.jpg"},  // the same name: the frame keeps it apart
      {"yard.jpeg", 2, "camera2_yard.jpg"},
      {"lobby.jpg", 3, "camera2_lobby_frame000003.jpg"},  // a second pass of a looped folder
      {"", 4, "camera2_frame000004.jpg"},
  };
  for (const Step& step : steps) {
    FrameResult result;
    result.file = step.file;
    result.frame = step.frame;
    annotator.add(frame, result);
    EXPECT_TRUE(fs::exists(dir.path() / "annotated" / step.written)) << step.written;
  }
  EXPECT_EQ(annotator.images_written(), 5);
}

}  // namespace
}  // namespace framelens::app
