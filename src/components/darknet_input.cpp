#include "components/darknet_input.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

namespace framelens {

void check_detector_frame(const cv::Mat& frame) {
  const int channels = frame.channels();
  if (frame.depth() != CV_8U || (channels != 1 && channels != 3 && channels != 4) ||
      frame.dims != 2) {
    throw std::invalid_argument(
        "the detector takes 8-bit grey, BGR or BGRA frames; this frame has depth " +
        std::to_string(frame.depth()) + " and " + std::to_string(channels) + " channels");
  }
}

DarknetInput::DarknetInput(cv::Size net_size) : net_size_(net_size) {
  if (net_size.width <= 0 || net_size.height <= 0) {
    throw std::invalid_argument("network input size must be positive");
  }
  for (int v = 0; v < 256; ++v) unit_[static_cast<std::size_t>(v)] = static_cast<float>(v / 255.0);
  const int shape[] = {1, 3, net_size.height, net_size.width};
  blob_.create(4, shape, CV_32F);
}

const cv::Mat& DarknetInput::prepare(const cv::Mat& frame) {
  if (frame.empty()) throw std::invalid_argument("the detector got an empty frame");
  check_detector_frame(frame);
  const cv::Mat* source = &frame;
  if (frame.size() != net_size_) {
    cv::resize(frame, resized_, net_size_, 0, 0, cv::INTER_LINEAR);
    source = &resized_;
  }
  const int width = net_size_.width;
  const int height = net_size_.height;
  const int channels = source->channels();
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  float* const red = blob_.ptr<float>();
  float* const green = red + plane;
  float* const blue = green + plane;
  const float* const unit = unit_.data();
  const cv::Mat& src = *source;

  cv::parallel_for_(
      cv::Range(0, height),
      [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
          const unsigned char* in = src.ptr<unsigned char>(y);
          const std::size_t offset = static_cast<std::size_t>(y) * width;
          float* r = red + offset;
          float* g = green + offset;
          float* b = blue + offset;
          if (channels == 1) {
            for (int x = 0; x < width; ++x) r[x] = g[x] = b[x] = unit[in[x]];
          } else {
            for (int x = 0; x < width; ++x, in += channels) {
              b[x] = unit[in[0]];
              g[x] = unit[in[1]];
              r[x] = unit[in[2]];
            }
          }
        }
      },
      // A few stripes: enough to spread a 608-row blob over the pool, few enough that the
      // scheduling costs nothing next to the copying.
      std::max(1.0, height / 64.0));
  return blob_;
}

}  // namespace framelens
