#include "components/onnx/letterbox.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "components/xnnpack/parallel_tasks.h"

namespace framelens {

ByteAffine byte_affine(const std::array<float, 256>& table, const BlobStyle& style) {
  ByteAffine affine;
  affine.scale = style.scale;
  affine.offset = -style.mean * style.scale;
  return nhwc::with_exactness(affine, table);
}

LetterboxGeometry letterbox_geometry(cv::Size frame, cv::Size input, bool centred) {
  if (frame.width <= 0 || frame.height <= 0) {
    throw std::invalid_argument("letterbox: empty frame");
  }
  if (input.width <= 0 || input.height <= 0) {
    throw std::invalid_argument("letterbox: empty network input");
  }
  LetterboxGeometry g;
  g.frame = frame;
  g.input = input;
  // The limiting side fills the input exactly; the other is rounded, in 64-bit integers so that
  // no product overflows.
  const int64_t fw = frame.width, fh = frame.height, iw = input.width, ih = input.height;
  if (fw * ih >= fh * iw) {
    g.content.width = input.width;
    g.content.height = static_cast<int>((2 * fh * iw + fw) / (2 * fw));
  } else {
    g.content.height = input.height;
    g.content.width = static_cast<int>((2 * fw * ih + fh) / (2 * fh));
  }
  g.content.width = std::clamp(g.content.width, 1, input.width);
  g.content.height = std::clamp(g.content.height, 1, input.height);
  if (centred) {
    g.offset = {(input.width - g.content.width) / 2, (input.height - g.content.height) / 2};
  }
  g.scale_x = static_cast<float>(g.content.width) / static_cast<float>(frame.width);
  g.scale_y = static_cast<float>(g.content.height) / static_cast<float>(frame.height);
  return g;
}

bool box_to_frame(const LetterboxGeometry& g, float& x1, float& y1, float& x2, float& y2) {
  const float w = static_cast<float>(g.frame.width);
  const float h = static_cast<float>(g.frame.height);
  const float fx1 = g.to_frame_x(x1), fy1 = g.to_frame_y(y1);
  const float fx2 = g.to_frame_x(x2), fy2 = g.to_frame_y(y2);
  if (!std::isfinite(fx1) || !std::isfinite(fy1) || !std::isfinite(fx2) || !std::isfinite(fy2)) {
    return false;
  }
  x1 = std::clamp(fx1, 0.0f, w);
  y1 = std::clamp(fy1, 0.0f, h);
  x2 = std::clamp(fx2, 0.0f, w);
  y2 = std::clamp(fy2, 0.0f, h);
  return x2 > x1 && y2 > y1;
}

cv::Point2f point_to_frame(const LetterboxGeometry& g, cv::Point2f p) {
  const float x = g.to_frame_x(p.x);
  const float y = g.to_frame_y(p.y);
  // A non-finite value becomes the frame's corner rather than spreading further.
  return {std::isfinite(x) ? std::clamp(x, 0.0f, static_cast<float>(g.frame.width)) : 0.0f,
          std::isfinite(y) ? std::clamp(y, 0.0f, static_cast<float>(g.frame.height)) : 0.0f};
}

std::array<float, 256> blob_value_table(const BlobStyle& style) {
  cv::Mat bytes(1, 256, CV_8U);
  for (int v = 0; v < 256; ++v) bytes.at<unsigned char>(0, v) = static_cast<unsigned char>(v);
  std::array<float, 256> table{};
  cv::Mat values(1, 256, CV_32F, table.data());
  bytes.convertTo(values, CV_32F, style.scale, -static_cast<double>(style.mean) * style.scale);
  return table;
}

LetterboxBlob::LetterboxBlob(cv::Size input, const BlobStyle& style)
    : input_(input), style_(style) {
  if (input.width <= 0 || input.height <= 0) {
    throw std::invalid_argument("letterbox: empty network input");
  }
  blob_.create(std::vector<int>{1, 3, input.height, input.width}, CV_32F);
  // Until the first frame the blob is a blank (all padding) input.
  blob_.setTo(cv::Scalar(style_.pad * style_.scale - style_.mean * style_.scale));
}

LetterboxBlob::LetterboxBlob(cv::Size input, const BlobStyle& style, float* nhwc_target)
    : input_(input), style_(style) {
  if (input.width <= 0 || input.height <= 0 || nhwc_target == nullptr) {
    throw std::invalid_argument("letterbox: empty network input");
  }
  nhwc_ = cv::Mat(input.height, input.width, CV_32FC3, nhwc_target);
  values_ = blob_value_table(style);
  affine_ = byte_affine(values_, style);
  nhwc_.setTo(cv::Scalar::all(style_.pad * style_.scale - style_.mean * style_.scale));
}

const LetterboxGeometry& LetterboxBlob::fill(const cv::Mat& frame) {
  if (!nhwc_.empty()) return fill_nhwc(frame);
  const LetterboxGeometry g = letterbox_geometry(frame.size(), input_, style_.centred);
  const double alpha = style_.scale;
  const double beta = -static_cast<double>(style_.mean) * style_.scale;
  if (!padded_ || g != geometry_) {
    // The padding only changes with the geometry; the content is overwritten on every call.
    blob_.setTo(cv::Scalar(style_.pad * alpha + beta));
    geometry_ = g;
    padded_ = true;
  }

  const cv::Mat* scaled = &frame;
  if (frame.size() != g.content) {
    cv::resize(frame, scaled_, g.content, 0, 0, cv::INTER_LINEAR);
    scaled = &scaled_;
  }

  const cv::Mat* sources[3];
  if (scaled->channels() == 1) {
    sources[0] = sources[1] = sources[2] = scaled;
  } else {
    for (cv::Mat& plane : planes_) plane.create(g.content, CV_8UC1);
    // BGR(A) to R, G, B planes; alpha is left out.
    const int from_to[] = {2, 0, 1, 1, 0, 2};
    cv::mixChannels(scaled, 1, planes_, 3, from_to, 3);
    for (int c = 0; c < 3; ++c) sources[c] = &planes_[c];
  }

  const cv::Rect content(g.offset, g.content);
  for (int c = 0; c < 3; ++c) {
    cv::Mat plane(input_.height, input_.width, CV_32F, blob_.ptr<float>(0, c));
    cv::Mat target = plane(content);
    const float* before = target.ptr<float>();
    sources[c]->convertTo(target, CV_32F, alpha, beta);
    // A reallocation would leave the blob unwritten; it cannot happen with matching sizes.
    if (target.ptr<float>() != before) throw std::logic_error("letterbox: blob plane moved");
  }
  return geometry_;
}

const LetterboxGeometry& LetterboxBlob::place(const cv::Mat& frame, cv::Mat& target) {
  const LetterboxGeometry g = letterbox_geometry(frame.size(), input_, style_.centred);
  if (!padded_ || g != geometry_) {
    target.setTo(cv::Scalar::all(style_.pad * style_.scale - style_.mean * style_.scale));
    geometry_ = g;
    padded_ = true;
  }
  return geometry_;
}

void LetterboxBlob::to_floats(const cv::Mat& scaled, cv::Rect part) {
  // One pass from the scaled bytes to the input's floats: the channel order and the value of
  // each byte both come from the kept table.
  const cv::Point at = geometry_.offset + part.tl();
  bytes_to_rgb_floats(scaled(part), values_, nhwc_.ptr<float>(at.y, at.x),
                      static_cast<std::size_t>(input_.width) * 3, affine_);
}

const LetterboxGeometry& LetterboxBlob::fill_nhwc(const cv::Mat& frame) {
  const LetterboxGeometry& g = place(frame, nhwc_);
  if (frame.size() == g.content) {
    to_floats(frame, cv::Rect(cv::Point(), g.content));
    return geometry_;
  }
  scaled_.create(g.content, frame.type());
  bands_.resize_on_this_thread(frame, scaled_, 1,
                               [&](const cv::Rect& part) { to_floats(scaled_, part); });
  return geometry_;
}

using nhwc::run_tasks;

const LetterboxGeometry& LetterboxBlob::fill(const cv::Mat& frame,
                                             const nhwc::HostOp::Parallel& parallel,
                                             std::size_t threads) {
  if (nhwc_.empty() || threads < 2) return fill(frame);
  const LetterboxGeometry& g = place(frame, nhwc_);
  const int rows = g.content.height;
  const auto rows_of = [&](std::size_t share, std::size_t shares) {
    const int first = static_cast<int>(share * rows / shares);
    const int last = static_cast<int>((share + 1) * rows / shares);
    return cv::Rect(0, first, g.content.width, last - first);
  };
  if (frame.size() == g.content) {
    run_tasks(parallel, threads, [&](std::size_t i) { to_floats(frame, rows_of(i, threads)); });
    return geometry_;
  }
  scaled_.create(g.content, frame.type());
  const std::vector<ResizeBand>& bands =
      bands_.plan(frame.size(), g.content, frame.type(), static_cast<int>(threads));
  if (!bands.empty()) {
    // Each band on its own thread: the own rows, or a cut small enough that cv::resize runs it
    // on the calling thread without OpenCV's.
    run_tasks(parallel, bands.size(), [&](std::size_t b) {
      bands_.resize(frame, scaled_, bands[b]);
      to_floats(scaled_, bands[b].out);
    });
    return geometry_;
  }
  // No exact cut: the first task makes the one call (on OpenCV's threads, as on the caller's),
  // the others, already awake for the forward, wait for it and share the floats.
  std::atomic<bool> claimed{false}, resized{false};
  std::exception_ptr error;
  run_tasks(parallel, threads, [&](std::size_t i) {
    if (!claimed.exchange(true, std::memory_order_acq_rel)) {
      try {
        cv::resize(frame, scaled_, g.content, 0, 0, cv::INTER_LINEAR);
      } catch (...) {
        error = std::current_exception();
      }
      resized.store(true, std::memory_order_release);
    } else {
      while (!resized.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    if (!error) to_floats(scaled_, rows_of(i, threads));
  });
  if (error) std::rethrow_exception(error);
  return geometry_;
}

}  // namespace framelens
