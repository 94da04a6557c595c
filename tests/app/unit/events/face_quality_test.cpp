// The quality score of face snapshots: size, sharpness and frontalness, on synthetic faces.
#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "events/face_quality.h"
#include "support/program_runner.h"

namespace framelens::app {
namespace {

// A face-like crop: skin, two eyes, a nose and a mouth over a textured background, with the
// landmarks where they are drawn.
struct SyntheticFace {
  cv::Mat image;
  SnapshotName name;
};

SyntheticFace synthetic_face(int side) {
  SyntheticFace face;
  face.image = testing::textured_frame(side, side, 3);
  const double s = side / 100.0;
  const auto at = [&](double x, double y) { return cv::Point(cvRound(x * s), cvRound(y * s)); };
  cv::ellipse(face.image, at(50, 52), cv::Size(cvRound(30 * s), cvRound(40 * s)), 0, 0, 360,
              cv::Scalar(120, 150, 200), cv::FILLED);
  for (const cv::Point eye : {at(38, 42), at(62, 42)}) {
    cv::circle(face.image, eye, std::max(1, cvRound(5 * s)), cv::Scalar(30, 30, 30), cv::FILLED);
  }
  cv::line(face.image, at(50, 45), at(50, 58), cv::Scalar(60, 80, 120),
           std::max(1, cvRound(2 * s)));
  cv::ellipse(face.image, at(50, 70), cv::Size(cvRound(10 * s), cvRound(4 * s)), 0, 0, 360,
              cv::Scalar(40, 40, 160), cv::FILLED);
  face.name.landmarks = {at(38, 42), at(62, 42), at(50, 58)};
  face.name.width = side;
  face.name.height = side;
  return face;
}

TEST(FaceQuality, TermsStayWithinZeroAndOne) {
  const SyntheticFace face = synthetic_face(200);
  const FaceQuality quality = face_quality(face.image, face.name);
  for (const double term : {quality.size, quality.sharpness, quality.frontal, quality.score}) {
    EXPECT_GE(term, 0.0);
    EXPECT_LE(term, 1.0);
  }
  EXPECT_DOUBLE_EQ(quality.score, quality.size * quality.sharpness * quality.frontal);
  EXPECT_EQ(quality.size, 1.0);
  EXPECT_NEAR(quality.frontal, 1.0, 1e-9);
  EXPECT_GT(quality.score, 0.3);
  EXPECT_EQ(face_quality(cv::Mat(), face.name).score, 0.0);
}

// Each case spoils the sharp, large, frontal face in one way; each must score lower, and only
// in its own term.
TEST(FaceQuality, EachFlawLowersTheScore) {
  const SyntheticFace sharp = synthetic_face(160);
  const FaceQuality reference = face_quality(sharp.image, sharp.name);
  struct Case {
    const char* flaw;
    cv::Mat image;
    SnapshotName name;
    double FaceQuality::*term;
  };
  cv::Mat blurred;
  cv::GaussianBlur(sharp.image, blurred, cv::Size(0, 0), 3.0);
  cv::Mat slightly_blurred;
  cv::GaussianBlur(sharp.image, slightly_blurred, cv::Size(0, 0), 1.0);
  const SyntheticFace small = synthetic_face(60);
  SnapshotName turned = sharp.name;  // the nose beside the right eye: looking to the side
  turned.landmarks[2] = turned.landmarks[1] + cv::Point(-2, 16);
  SnapshotName half_turned = sharp.name;
  half_turned.landmarks[2].x += 10;
  SnapshotName tilted = sharp.name;  // the eye line at 30 degrees of roll
  tilted.landmarks[1] = tilted.landmarks[0] + cv::Point(33, 19);
  tilted.landmarks[2] = (tilted.landmarks[0] + tilted.landmarks[1]) / 2 + cv::Point(-8, 14);
  SnapshotName swapped = sharp.name;
  std::swap(swapped.landmarks[0], swapped.landmarks[1]);
  const Case cases[] = {
      {"blurred", blurred, sharp.name, &FaceQuality::sharpness},
      {"slightly blurred", slightly_blurred, sharp.name, &FaceQuality::sharpness},
      {"small", small.image, small.name, &FaceQuality::size},
      {"turned", sharp.image, turned, &FaceQuality::frontal},
      {"half turned", sharp.image, half_turned, &FaceQuality::frontal},
      {"tilted", sharp.image, tilted, &FaceQuality::frontal},
      {"eyes swapped", sharp.image, swapped, &FaceQuality::frontal},
  };
  for (const Case& c : cases) {
    const FaceQuality quality = face_quality(c.image, c.name);
    EXPECT_LT(quality.score, reference.score) << c.flaw;
    EXPECT_LT(quality.*c.term, reference.*c.term) << c.flaw;
  }
  // Worse flaws score lower than milder ones.
  EXPECT_LT(face_quality(blurred, sharp.name).score,
            face_quality(slightly_blurred, sharp.name).score);
  EXPECT_LT(face_quality(sharp.image, turned).score, face_quality(sharp.image, half_turned).score);
  EXPECT_EQ(face_quality(sharp.image, swapped).frontal, 0.0);
}

TEST(FaceQuality, FrontalTermTable) {
  struct Case {
    std::array<cv::Point, 3> landmarks;
    double frontal;
  };
  const Case cases[] = {
      {{cv::Point(0, 0), cv::Point(40, 0), cv::Point(20, 20)}, 1.0},  // level, nose centred
      {{cv::Point(0, 0), cv::Point(40, 0), cv::Point(30, 20)}, 0.5},  // nose a quarter off
      {{cv::Point(0, 0), cv::Point(40, 0), cv::Point(40, 20)}, 0.0},  // nose under an eye
      {{cv::Point(0, 0), cv::Point(40, 0), cv::Point(-5, 20)}, 0.0},  // beyond the eye
      {{cv::Point(0, 0), cv::Point(40, 40), cv::Point(0, 40)}, 0.0},  // 45 degrees of roll
      {{cv::Point(0, 0), cv::Point(0, 0), cv::Point(0, 10)}, 0.0},    // eyes on one point
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(frontal_term(c.landmarks), c.frontal, 1e-9)
        << c.landmarks[0] << c.landmarks[1] << c.landmarks[2];
  }
  EXPECT_NEAR(size_term(80, 80), 0.5, 1e-12);
  EXPECT_EQ(size_term(400, 300), 1.0);
  EXPECT_EQ(size_term(0, 300), 0.0);
}

}  // namespace
}  // namespace framelens::app
