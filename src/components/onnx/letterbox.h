// Letterboxing a frame into a network input: the frame is scaled to fit the input keeping its
// aspect ratio, the rest is padded, and the result is written as a planar RGB float blob. The
// geometry maps network-input coordinates back to frame pixels.
#ifndef FRAMELENS_COMPONENTS_LETTERBOX_H
#define FRAMELENS_COMPONENTS_LETTERBOX_H

#include <array>
#include <cstddef>
#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "components/runtime/resize_bands.h"
#include "components/xnnpack/nhwc_graph.h"
#include "components/xnnpack/rgb_input_rows.h"

namespace framelens {

// Where the scaled frame lies inside the network input.
struct LetterboxGeometry {
  cv::Size frame;        // the frame, pixels
  cv::Size input;        // the network input, pixels
  cv::Size content;      // the scaled frame inside the input
  cv::Point offset;      // top-left corner of the content in the input
  float scale_x = 1.0f;  // content.width / frame.width
  float scale_y = 1.0f;  // content.height / frame.height

  // Input coordinates (edges, not pixel indices) to frame coordinates.
  float to_frame_x(float input_x) const { return (input_x - offset.x) / scale_x; }
  float to_frame_y(float input_y) const { return (input_y - offset.y) / scale_y; }

  bool operator==(const LetterboxGeometry& o) const {
    return frame == o.frame && input == o.input && content == o.content && offset == o.offset;
  }
  bool operator!=(const LetterboxGeometry& o) const { return !(*this == o); }
};

// Maps the edges of a box from input coordinates to frame pixels and clamps them to the frame.
// Returns false when no area is left (the box lay in the padding) or an edge is not finite.
bool box_to_frame(const LetterboxGeometry& g, float& x1, float& y1, float& x2, float& y2);

// Maps a point from input coordinates to frame pixels, clamped to the frame.
cv::Point2f point_to_frame(const LetterboxGeometry& g, cv::Point2f input_point);

// The frame scaled by min(input.w / frame.w, input.h / frame.h), each side rounded to whole
// pixels (at least 1, at most the input). Centred: the padding is split equally, the odd pixel
// going to the right or bottom; otherwise the content sits in the top-left corner.
// Throws std::invalid_argument for an empty frame or input.
LetterboxGeometry letterbox_geometry(cv::Size frame, cv::Size input, bool centred);

// How pixels become blob values: value = (pixel - mean) * scale; padding is `pad` grey.
struct BlobStyle {
  bool centred = true;
  unsigned char pad = 0;
  float mean = 0.0f;
  float scale = 1.0f;
};

// The blob value of each byte value, (byte - mean) * scale, computed as cv::Mat::convertTo
// computes it (so a table lookup gives the floats a conversion gives).
std::array<float, 256> blob_value_table(const BlobStyle& style);

// The table as one multiply-add a byte, byte * scale + offset in float, for the vector kernel of
// the engine's input rows (components/xnnpack/rgb_input_rows.h); `exact` where it gives every
// entry of the table bit for bit.
using nhwc::ByteAffine;
using nhwc::bytes_to_rgb_floats;
ByteAffine byte_affine(const std::array<float, 256>& table, const BlobStyle& style);

// Keeps the scaled image and the [1, 3, H, W] float blob across calls, so that a frame costs one
// 8-bit resize and one conversion per channel and no allocation once the sizes are settled.
// Grey frames feed all three planes; the alpha of BGRA frames is ignored. Blob planes are R, G, B.
class LetterboxBlob {
 public:
  LetterboxBlob(cv::Size input, const BlobStyle& style);
  // Writes channels last instead: `input.height` rows of `input.width` R, G, B floats at
  // `target` (the engine's input tensor, which outlives this letterbox); blob() is then empty.
  LetterboxBlob(cv::Size input, const BlobStyle& style, float* nhwc_target);

  // Letterboxes the frame into the blob; returns where it went. The frame has passed
  // check_detector_frame (components/runtime/frame_check.h) where the detector's call came in.
  const LetterboxGeometry& fill(const cv::Mat& frame);
  // Channels last only: the same bytes, written by `threads` threads through `parallel` (the
  // calling one among them). The 8-bit resize runs in bands where a cut gives one call's bytes
  // (resize_bands.h), each band turned into floats on its own thread; otherwise one thread
  // makes it in one call while the others wait for it, then all turn their share of rows into
  // floats.
  const LetterboxGeometry& fill(const cv::Mat& frame, const nhwc::HostOp::Parallel& parallel,
                                std::size_t threads);

  const cv::Mat& blob() const { return blob_; }
  cv::Size input() const { return input_; }

 private:
  const LetterboxGeometry& fill_nhwc(const cv::Mat& frame);
  // The geometry of `frame`, with the padding rewritten when it changed.
  const LetterboxGeometry& place(const cv::Mat& frame, cv::Mat& target);
  // `part` of the scaled image (content pixels) to its place in the channels-last input.
  void to_floats(const cv::Mat& scaled, cv::Rect part);

  cv::Size input_;
  BlobStyle style_;
  cv::Mat blob_;
  cv::Mat scaled_;     // the frame resized into the content size, frame's own channel count
  cv::Mat planes_[3];  // R, G, B of the scaled frame, 8-bit
  cv::Mat nhwc_;       // channels-last float target, or empty
  std::array<float, 256> values_{};  // blob value of each byte value
  ByteAffine affine_;                // the same values as a multiply-add, where exact
  ExactResizeBands bands_;           // the checked cut of the frame's resize
  LetterboxGeometry geometry_;
  bool padded_ = false;  // the blob's padding matches geometry_
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_LETTERBOX_H
