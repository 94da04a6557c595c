#include "components/darknet/darknet_input.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "components/xnnpack/rgb_input_rows.h"
#include "platform/parallel.h"

namespace framelens {

namespace {

// cv::resize splits its work into stripes of 64k output pixels, so a 320x320 network input is
// resized by one or two threads. When shrinking, the output rows can instead be cut into bands
// whose first rows map onto whole source rows (multiples of unit = height / gcd(rows, height)
// output rows), each band resized on its own from its own source rows, in parallel. The bands
// come out exactly as one call would make them when unit is a power of two up to 1024: then
// every source position and interpolation weight is a short binary fraction, computed without
// rounding whichever band it is computed in (1280x720 or 1920x1080 to 320x320 are such cases;
// in others one call does it all).
//
// `then(first, last)` is called on output rows [first, last) once they are made: within each
// band, on the band's thread while its rows are still in its cache, or once for all rows after
// the one call.
template <typename Then>
void shrink_in_bands(const cv::Mat& frame, cv::Size size, cv::Mat& out, const Then& then) {
  out.create(size, frame.type());
  const int units = std::gcd(frame.rows, size.height);
  const int unit_out = size.height / units;
  const int unit_in = frame.rows / units;
  const int threads = std::max(1, cv::getNumThreads());
  const bool exact =
      frame.rows >= size.height && unit_out <= 1024 && (unit_out & (unit_out - 1)) == 0;
  const int bands = exact ? std::min({units, threads, std::max(1, size.height / 16)}) : 1;
  if (bands <= 1) {
    cv::resize(frame, out, size, 0, 0, cv::INTER_LINEAR);
    then(0, size.height);
    return;
  }
  parallel_for(cv::Range(0, bands), [&](const cv::Range& range) {
    for (int band = range.start; band < range.end; ++band) {
      const int first = band * units / bands;
      const int last = (band + 1) * units / bands;
      const cv::Mat in = frame.rowRange(first * unit_in, last * unit_in);
      cv::Mat part = out.rowRange(first * unit_out, last * unit_out);
      cv::resize(in, part, part.size(), 0, 0, cv::INTER_LINEAR);
      then(first * unit_out, last * unit_out);
    }
  });
}

}  // namespace

DarknetInput::DarknetInput(cv::Size net_size) : net_size_(net_size) {
  if (net_size.width <= 0 || net_size.height <= 0) {
    throw std::invalid_argument("network input size must be positive");
  }
  for (int v = 0; v < 256; ++v) unit_[static_cast<std::size_t>(v)] = static_cast<float>(v / 255.0);
  // A float division by 255 rounds each byte value to the float the table holds (v / 255.0 in
  // double, then rounded); the vector kernel is used where it is checked to give them.
  nhwc::ByteAffine divide;
  divide.divisor = 255.0f;
  unit_division_ = nhwc::with_exactness(divide, unit_);
}

const cv::Mat& DarknetInput::resized(const cv::Mat& frame) {
  if (frame.size() == net_size_) return frame;
  shrink_in_bands(frame, net_size_, resized_, [](int, int) {});
  return resized_;
}

const cv::Mat& DarknetInput::prepare(const cv::Mat& frame) {
  const cv::Mat* source = &resized(frame);
  const int width = net_size_.width;
  const int height = net_size_.height;
  // Made at the first call (a no-op after it): an instance on the channels-last engine has none.
  const int shape[] = {1, 3, height, width};
  blob_.create(4, shape, CV_32F);
  const int channels = source->channels();
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  float* const red = blob_.ptr<float>();
  float* const green = red + plane;
  float* const blue = green + plane;
  const float* const unit = unit_.data();
  const cv::Mat& src = *source;

  parallel_for(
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

void DarknetInput::prepare_channels_last(const cv::Mat& frame, float* out) {
  const int width = net_size_.width;
  const auto convert = [&](const cv::Mat& src, int first, int last) {
    nhwc::bytes_to_rgb_floats(src.rowRange(first, last), unit_,
                              out + static_cast<std::size_t>(first) * width * 3,
                              static_cast<std::size_t>(width) * 3, unit_division_);
  };
  // Rows converted over the pool, a few stripes: enough to spread a 608-row input, few enough
  // that the scheduling costs nothing next to the copying.
  const auto convert_all = [&](const cv::Mat& src) {
    parallel_for(
        cv::Range(0, net_size_.height),
        [&](const cv::Range& rows) { convert(src, rows.start, rows.end); },
        std::max(1.0, net_size_.height / 64.0));
  };
  if (frame.size() == net_size_) {
    convert_all(frame);
    return;
  }
  // Shrunk in bands, each band's rows become floats on the band's own thread straight after
  // its resize: one start of the pool instead of two, and the bytes read back from the cache.
  shrink_in_bands(frame, net_size_, resized_, [&](int first, int last) {
    if (first == 0 && last == net_size_.height) {
      convert_all(resized_);  // after the one call, on the calling thread
    } else {
      convert(resized_, first, last);
    }
  });
}

}  // namespace framelens
