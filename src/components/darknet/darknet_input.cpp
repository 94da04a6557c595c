#include "components/darknet/darknet_input.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "components/runtime/resize_bands.h"
#include "components/xnnpack/parallel_tasks.h"
#include "components/xnnpack/rgb_input_rows.h"
#include "platform/parallel.h"

namespace framelens {

namespace {

// The frame resized to `out`'s size (already made) on OpenCV's threads: in the checked exact
// bands of `planner` when it has some (components/runtime/resize_bands.h), each band's
// `then(rect)` called on its output pixels on the band's thread while they are still in its
// cache; else one call, then `then` once for the whole output.
template <typename Then>
void resize_in_bands(const cv::Mat& frame, cv::Mat& out, ExactResizeBands& planner,
                     const Then& then) {
  const std::vector<ResizeBand>& bands =
      planner.plan(frame.size(), out.size(), frame.type(), std::max(1, cv::getNumThreads()));
  if (bands.empty()) {
    cv::resize(frame, out, out.size(), 0, 0, cv::INTER_LINEAR);
    then(cv::Rect(cv::Point(), out.size()));
    return;
  }
  parallel_for(cv::Range(0, static_cast<int>(bands.size())), [&](const cv::Range& range) {
    for (int b = range.start; b < range.end; ++b) {
      planner.resize(frame, out, bands[static_cast<std::size_t>(b)]);
      then(bands[static_cast<std::size_t>(b)].out);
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
  resized_.create(net_size_, frame.type());
  resize_in_bands(frame, resized_, bands_, [](const cv::Rect&) {});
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

void DarknetInput::to_channels_last(const cv::Mat& src, const cv::Rect& part, float* out) const {
  const std::size_t row_floats = static_cast<std::size_t>(net_size_.width) * 3;
  nhwc::bytes_to_rgb_floats(
      src(part), unit_,
      out + static_cast<std::size_t>(part.y) * row_floats + static_cast<std::size_t>(part.x) * 3,
      row_floats, unit_division_);
}

void DarknetInput::prepare_channels_last(const cv::Mat& frame, float* out) {
  const int height = net_size_.height;
  const cv::Size size = net_size_;
  // Rows converted over the pool, a few stripes: enough to spread a 608-row input, few enough
  // that the scheduling costs nothing next to the copying.
  const auto convert_all = [&](const cv::Mat& src) {
    parallel_for(
        cv::Range(0, height),
        [&](const cv::Range& rows) {
          to_channels_last(src, cv::Rect(0, rows.start, size.width, rows.end - rows.start), out);
        },
        std::max(1.0, height / 64.0));
  };
  if (frame.size() == net_size_) {
    convert_all(frame);
    return;
  }
  // Resized in bands, each band's pixels become floats on the band's own thread straight after
  // its resize: one start of the pool instead of two, and the bytes read back from the cache.
  resized_.create(net_size_, frame.type());
  resize_in_bands(frame, resized_, bands_, [&](const cv::Rect& part) {
    if (part.size() == size) {
      convert_all(resized_);  // after the one call, on the calling thread
    } else {
      to_channels_last(resized_, part, out);
    }
  });
}

void DarknetInput::prepare_channels_last(const cv::Mat& frame, float* out,
                                         const nhwc::HostOp::Parallel& parallel,
                                         std::size_t threads) {
  const int height = net_size_.height;
  const std::size_t stripes =
      std::min<std::size_t>(static_cast<std::size_t>(height), std::max<std::size_t>(1, threads));
  // The rows of `src` in one stripe per thread.
  const auto convert_all = [&](const cv::Mat& src) {
    nhwc::run_tasks(parallel, stripes, [&](std::size_t stripe) {
      const int first = static_cast<int>(stripe * static_cast<std::size_t>(height) / stripes);
      const int last = static_cast<int>((stripe + 1) * static_cast<std::size_t>(height) / stripes);
      to_channels_last(src, cv::Rect(0, first, net_size_.width, last - first), out);
    });
  };
  if (frame.size() == net_size_) {
    convert_all(frame);
    return;
  }
  resized_.create(net_size_, frame.type());
  // Two bands at least, on one thread too, so that each band's floats are made from bytes still
  // in the cache. Each band runs on the task's own thread: the own rows, or a cut small enough
  // that its cv::resize starts none of OpenCV's threads.
  const std::vector<ResizeBand>& bands = bands_.plan(
      frame.size(), net_size_, frame.type(), static_cast<int>(std::max<std::size_t>(2, threads)));
  if (bands.empty()) {
    cv::resize(frame, resized_, net_size_, 0, 0, cv::INTER_LINEAR);
    convert_all(resized_);
    return;
  }
  nhwc::run_tasks(parallel, bands.size(), [&](std::size_t b) {
    bands_.resize(frame, resized_, bands[b]);
    to_channels_last(resized_, bands[b].out, out);
  });
}

}  // namespace framelens
