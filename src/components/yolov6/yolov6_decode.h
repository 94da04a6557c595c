// Decoding of a YOLOv6-format detector output, [1, N, 5 + classes] rows of cx, cy, w, h (network
// input pixels), objectness and one score per class, and the overlap suppression that follows.
#ifndef FRAMELENS_COMPONENTS_YOLOV6_DECODE_H
#define FRAMELENS_COMPONENTS_YOLOV6_DECODE_H

#include <cstddef>
#include <vector>

#include "components/boxes/lite_types.h"
#include "components/onnx/letterbox.h"

namespace framelens {

// Columns before the class scores: cx, cy, w, h, objectness.
constexpr int kYolov6BoxColumns = 5;

// Overlap-suppression kinds of YOLOv6::detect.
enum Yolov6NmsKind : unsigned int {
  // 0: hard suppression across classes: a box is dropped when it overlaps a better box of any
  //    class by more than the IoU threshold.
  kYolov6HardNms = 0,
  // 1: blending across classes: each kept box (best first) absorbs the remaining boxes that
  //    overlap it by more than the threshold, whatever their class; its edges become the
  //    score-weighted mean of the group's edges, its score and class stay its own.
  kYolov6BlendNms = 1,
  // 2: hard suppression within each class: only boxes of the same class suppress each other,
  //    so a car and a person that overlap both survive.
  kYolov6ClassNms = 2,
};

// One detection; edges in network-input pixels after decoding, in frame pixels once mapped.
struct Yolov6Detection {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  float score = 0;
  unsigned int label = 0;
};

// Where the rows are in the network's output: a [1, N, C] or [N, C] float tensor with
// C >= 6 columns. Returns false when the shape is anything else.
bool yolov6_rows_shape(const std::vector<int>& shape, int& rows, int& columns);

// The largest of `count` class scores, NaNs passed over (-infinity when there is no other).
float largest_class_score(const float* scores, int count);

// Appends each of `rows` rows (of `columns` floats) whose score, objectness times the best class
// score, is above `score_threshold`; the label is that class's index (the first on a tie).
void decode_yolov6_rows(const float* data, int rows, int columns, float score_threshold,
                        std::vector<Yolov6Detection>& detections);

// Maps the detections to frame pixels, clamped to the frame; drops those left without area.
void yolov6_to_frame(std::vector<Yolov6Detection>& detections, const LetterboxGeometry& geometry);

// Suppresses overlaps by `nms_kind` (above) and keeps at most `topk`, best score first.
// Throws std::invalid_argument for an unknown kind.
std::vector<Yolov6Detection> suppress_yolov6(const std::vector<Yolov6Detection>& detections,
                                             float iou_threshold, unsigned int topk,
                                             unsigned int nms_kind);

// Appends one valid record per detection, in order.
void append_yolov6_records(const std::vector<Yolov6Detection>& detections,
                           std::vector<Boxf>& detected);

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_YOLOV6_DECODE_H
