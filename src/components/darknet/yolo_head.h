// A [yolo] layer on a channels-last head map, computed as cv::dnn's darknet importer computes it
// (its Region layer), in place: the engines hand the decoder the same rows.
//
// The head convolution's output, height x width x (anchors * (5 + classes)) floats with the
// channels innermost, is already one row per cell and anchor (row (y * width + x) * anchors + a)
// of 5 + classes values. The transform turns each row into cx, cy, w, h relative to the network
// input, the objectness, and the class scores times the objectness, zeroed where they do not
// exceed the layer's thresh (0.2 unless the cfg says); then, when the cfg gives the layer an
// nms_threshold, within each class a score whose box overlaps a better-scored box of this head
// by more than it is zeroed too (cv::dnn::NMSBoxes on the head's boxes, as the Region layer does).
#ifndef FRAMELENS_COMPONENTS_DARKNET_YOLO_HEAD_H
#define FRAMELENS_COMPONENTS_DARKNET_YOLO_HEAD_H

#include <vector>

#include <opencv2/core/types.hpp>

namespace framelens {

struct YoloHeadParams {
  int classes = 0;
  std::vector<float> anchors;  // width, height of each anchor of this head (the masked ones)
  float scale_x_y = 1.0f;
  float thresh = 0.2f;         // class scores not above it become 0
  float nms_threshold = 0.0f;  // 0 (the default): no suppression inside the head
  int net_width = 0;           // the network input, which w and h are relative to
  int net_height = 0;

  int anchor_count() const { return static_cast<int>(anchors.size() / 2); }
  int row_length() const { return 5 + classes; }
};

// Buffers reused across calls.
struct YoloHeadScratch {
  std::vector<int> live_rows;  // rows whose objectness exceeds thresh
  std::vector<cv::Rect2d> boxes;
  std::vector<float> scores;
  std::vector<int> members;
  std::vector<int> kept;
};

// Transforms the head map `rows` (height * width * anchors rows of 5 + classes floats) in
// place. Throws std::invalid_argument for parameters that describe no head.
void transform_yolo_head(float* rows, int height, int width, const YoloHeadParams& params,
                         YoloHeadScratch& scratch);

// The two stages of transform_yolo_head, for an engine that runs them on its own threads.
// Throws std::invalid_argument for parameters that describe no head.
void check_yolo_head(int height, int width, const YoloHeadParams& params);
// The rows of the cells of image row y, from the head map `in` into `out` (the same layout;
// in == out allowed). Rows of different y are independent.
void transform_yolo_cells(const float* in, float* out, int y, int height, int width,
                          const YoloHeadParams& params);
// The suppression inside the head, on rows already transformed (nothing when the layer has
// no nms_threshold).
void suppress_in_yolo_head(float* rows, int height, int width, const YoloHeadParams& params,
                           YoloHeadScratch& scratch);

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_DARKNET_YOLO_HEAD_H
