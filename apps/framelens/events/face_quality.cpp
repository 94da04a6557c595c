/*
 * Rates a face snapshot by multiplying three terms: size, sharpness and frontal pose. The first
 * two come from the picture, the third from the landmarks in its name. A term of 0 makes the whole
 * score 0, as an empty snapshot does.
 */
#include "events/face_quality.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace framelens::app {

namespace {

constexpr double kFullSizePixels = 160.0;
constexpr int kSharpnessSide = 128;
constexpr double kSharpnessHalfVariance = 200.0;
constexpr double kPi = 3.14159265358979323846;

}  // namespace

double size_term(int width, int height) {
  if (width <= 0 || height <= 0) return 0.0;
  // Widened to double before multiplying, so large sides cannot overflow an int. A crop of 80 x 80
  // gives 80 / 160 = 0.5.
  return std::min(1.0, std::sqrt(static_cast<double>(width) * height) / kFullSizePixels);
}

double sharpness_term(const cv::Mat& snapshot) {
  if (snapshot.empty()) return 0.0;
  cv::Mat gray;
  if (snapshot.channels() == 1) {
    gray = snapshot;
  } else {
    cv::cvtColor(snapshot, gray,
                 snapshot.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  }
  cv::Mat scaled;
  cv::resize(gray, scaled, cv::Size(kSharpnessSide, kSharpnessSide), 0, 0,
             gray.cols > kSharpnessSide ? cv::INTER_AREA : cv::INTER_LINEAR);
  cv::Mat laplacian;
  // Signed 64-bit output keeps the negative responses, which an 8-bit result would clip and so
  // distort the variance.
  cv::Laplacian(scaled, laplacian, CV_64F);
  cv::Scalar mean;
  cv::Scalar deviation;
  cv::meanStdDev(laplacian, mean, deviation);
  const double variance = deviation[0] * deviation[0];
  // Approaches 1 without reaching it: a variance of 200 gives 0.5, and 600 gives 0.75.
  return variance / (variance + kSharpnessHalfVariance);
}

double frontal_term(const std::array<cv::Point, 3>& landmarks) {
  const cv::Point2d left(landmarks[0]);
  const cv::Point2d right(landmarks[1]);
  const cv::Point2d nose(landmarks[2]);
  const cv::Point2d eye_line = right - left;
  const double length_squared = eye_line.dot(eye_line);
  // Also keeps the division below away from zero.
  if (eye_line.x <= 0.0 || length_squared < 1.0) return 0.0;
  const double roll = std::atan2(std::abs(eye_line.y), eye_line.x);
  const double level = std::max(0.0, 1.0 - roll / (kPi / 4.0));
  // Projects the nose onto the eye line: with eyes at x 10 and 50 on one level and the nose at x
  // 40, along is 30 * 40 / 1600 = 0.75 and centred is 0.5.
  const double along = (nose - left).dot(eye_line) / length_squared;  // 0 left eye, 1 right
  const double centred = std::max(0.0, 1.0 - 2.0 * std::abs(along - 0.5));
  return level * centred;
}

FaceQuality face_quality(const cv::Mat& snapshot, const SnapshotName& name) {
  FaceQuality quality;
  quality.size = size_term(snapshot.cols, snapshot.rows);
  quality.sharpness = sharpness_term(snapshot);
  quality.frontal = frontal_term(name.landmarks);
  quality.score = quality.size * quality.sharpness * quality.frontal;
  return quality;
}

}  // namespace framelens::app
