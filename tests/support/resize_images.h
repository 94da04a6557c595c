// What the 8-bit resize tests share: a geometry with its description, a photograph-like image
// (smooth gradients with hard edges) and a byte-for-byte comparison.
#ifndef FRAMELENS_TESTS_SUPPORT_RESIZE_IMAGES_H
#define FRAMELENS_TESTS_SUPPORT_RESIZE_IMAGES_H

#include <cstring>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace framelens {
namespace testing {

struct ResizeGeometry {
  cv::Size from;
  cv::Size to;
};

inline std::string describe(const ResizeGeometry& g, int type) {
  return std::to_string(g.from.width) + "x" + std::to_string(g.from.height) + " -> " +
         std::to_string(g.to.width) + "x" + std::to_string(g.to.height) + " " +
         cv::typeToString(type);
}

// Blurred noise with filled rectangles of random greys over it, from `seed`.
inline cv::Mat photo_like_image(cv::Size size, int type, unsigned seed) {
  cv::Mat image(size, type);
  cv::RNG rng(seed);
  cv::Mat noise(size, type);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(noise, image, cv::Size(0, 0), 1.5);
  for (int i = 0; i < 20; ++i) {
    const cv::Point a(rng.uniform(0, size.width), rng.uniform(0, size.height));
    const cv::Point b(rng.uniform(0, size.width), rng.uniform(0, size.height));
    cv::rectangle(image, a, b, cv::Scalar::all(rng.uniform(0, 256)), cv::FILLED);
  }
  return image;
}

inline bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
  }
  return true;
}

}  // namespace testing
}  // namespace framelens

#endif  // FRAMELENS_TESTS_SUPPORT_RESIZE_IMAGES_H
