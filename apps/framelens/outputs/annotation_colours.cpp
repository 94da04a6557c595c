#include "outputs/annotation_colours.h"

#include <cmath>

#include <opencv2/core/mat.hpp>
#include <opencv2/imgproc.hpp>

namespace framelens::app {

namespace {

// Hues (OpenCV's 0..180 scale) of the fixed colours, and how far others keep from them.
constexpr double kFaceHue = 30.0;
constexpr double kVehicleHue = 100.0;
constexpr double kKeepAway = 10.0;

cv::Scalar from_hue(double hue) {
  cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(hue, 230, 255));
  cv::Mat bgr;
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  const cv::Vec3b c = bgr.at<cv::Vec3b>(0, 0);
  return cv::Scalar(c[0], c[1], c[2]);
}

}  // namespace

double spread_hue(double raw_hue) {
  double hue = std::fmod(raw_hue, 180.0);
  if (hue < 0.0) hue += 180.0;
  for (const double fixed : {kFaceHue, kVehicleHue}) {
    if (std::abs(hue - fixed) < kKeepAway) hue = fixed + (hue < fixed ? -kKeepAway : kKeepAway);
  }
  return hue;
}

cv::Scalar track_colour(std::uint32_t track) {
  // Steps of the golden angle: any run of consecutive ids spreads over the whole circle.
  constexpr double kGoldenStep = 180.0 * 0.6180339887498949;
  return from_hue(spread_hue(static_cast<double>(track) * kGoldenStep));
}

cv::Scalar class_colour(std::uint32_t class_id) {
  return from_hue(spread_hue(static_cast<double>(class_id) * 47.0));
}

cv::Scalar text_colour_on(const cv::Scalar& band) {
  // Rec. 601 luma of a BGR colour.
  const double luma = 0.114 * band[0] + 0.587 * band[1] + 0.299 * band[2];
  return luma >= 128.0 ? cv::Scalar(0, 0, 0) : cv::Scalar(255, 255, 255);
}

}  // namespace framelens::app
