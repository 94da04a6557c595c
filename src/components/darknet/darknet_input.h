// Turning camera frames into the input blob of a darknet network.
#ifndef FRAMELENS_COMPONENTS_DARKNET_INPUT_H
#define FRAMELENS_COMPONENTS_DARKNET_INPUT_H

#include <array>
#include <cstddef>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "components/runtime/resize_bands.h"
#include "components/xnnpack/nhwc_graph.h"
#include "components/xnnpack/rgb_input_rows.h"

namespace framelens {

// Makes the network input from a frame: resized to the network size (stretched, no letterbox),
// RGB, each value divided by 255, as a float blob [1, 3, height, width]. The same result as
// cv::dnn::blobFromImage(frame, 1 / 255.0, size, {}, true, false) for a BGR frame; a grey frame
// gives three equal planes and the alpha of a BGRA frame is ignored.
//
// The resized frame and the blob are kept across calls: the frame is resized while still 8-bit
// (a quarter of the bytes of a float image) and then spread into the planes of the kept blob in
// one pass, so frames of one size and kind allocate nothing after the first.
class DarknetInput {
 public:
  // net_size: the network's width and height.
  explicit DarknetInput(cv::Size net_size);

  // frame: one check_detector_frame (components/runtime/frame_check.h) accepted where the
  // detector's call came in. The returned blob stays valid and unchanged until the next call.
  const cv::Mat& prepare(const cv::Mat& frame);

  // The same values channels last, for the XNNPACK engine: height x width x 3 floats (red,
  // green, blue per pixel) written straight into `out`, the engine's input tensor.
  void prepare_channels_last(const cv::Mat& frame, float* out);

  // The same values as prepare_channels_last, the resize bands and the float pass split with
  // `parallel` over `threads` threads other than OpenCV's (the engine's leased pool). Each band
  // runs on the task's own thread (the library's own rows, or a cut small enough that its
  // cv::resize starts none of OpenCV's threads inside a task); a resize that cannot be banded
  // exactly is one call on the calling thread, then its float pass is split.
  void prepare_channels_last(const cv::Mat& frame, float* out,
                             const nhwc::HostOp::Parallel& parallel, std::size_t threads);

 private:
  const cv::Mat& resized(const cv::Mat& frame);
  // The pixels `part` of `src` (the network's size) as floats into the same pixels of `out`.
  void to_channels_last(const cv::Mat& src, const cv::Rect& part, float* out) const;

  cv::Size net_size_;
  cv::Mat resized_;
  ExactResizeBands bands_;  // the checked cuts of the last frame size
  cv::Mat blob_;
  std::array<float, 256> unit_{};   // byte value / 255
  nhwc::ByteAffine unit_division_;  // the same as a division, for the vector kernel where exact
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_DARKNET_INPUT_H
