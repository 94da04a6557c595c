#include "components/yolov6/yolov6_decode.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "components/boxes/nms.h"

namespace framelens {
namespace {

cv::Rect2f rect_of(const Yolov6Detection& d) {
  return {d.x1, d.y1, d.x2 - d.x1, d.y2 - d.y1};
}

// Greedy blending: best first, each kept box takes the score-weighted mean edges of the boxes it
// absorbs (itself included).
std::vector<Yolov6Detection> blend(const std::vector<Yolov6Detection>& detections,
                                   float iou_threshold, std::size_t topk) {
  std::vector<int> order(detections.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return detections[a].score > detections[b].score; });
  std::vector<char> absorbed(detections.size(), 0);
  std::vector<Yolov6Detection> kept;
  for (std::size_t i = 0; i < order.size() && kept.size() < topk; ++i) {
    const int best = order[i];
    if (absorbed[best]) continue;
    const cv::Rect2f best_rect = rect_of(detections[best]);
    double weight = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    for (std::size_t j = i; j < order.size(); ++j) {
      const int other = order[j];
      if (absorbed[other]) continue;
      if (other != best &&
          !(intersection_over_union(best_rect, rect_of(detections[other])) > iou_threshold)) {
        continue;
      }
      absorbed[other] = 1;
      // In double precision throughout: a product rounded to float would move even a box that
      // absorbs nothing, and could push its edge past the frame's.
      const Yolov6Detection& d = detections[other];
      const double w = d.score;
      weight += w;
      x1 += w * d.x1;
      y1 += w * d.y1;
      x2 += w * d.x2;
      y2 += w * d.y2;
    }
    Yolov6Detection merged = detections[best];
    // An infinite score (a damaged model) leaves the weighted mean undefined, not a number at
    // best; the box then keeps its own edges.
    if (weight > 0 && std::isfinite(weight)) {
      merged.x1 = static_cast<float>(x1 / weight);
      merged.y1 = static_cast<float>(y1 / weight);
      merged.x2 = static_cast<float>(x2 / weight);
      merged.y2 = static_cast<float>(y2 / weight);
    }
    kept.push_back(merged);
  }
  return kept;
}

}  // namespace

bool yolov6_rows_shape(const std::vector<int>& shape, int& rows, int& columns) {
  if (shape.size() == 3 && shape[0] == 1) {
    rows = shape[1];
    columns = shape[2];
  } else if (shape.size() == 2) {
    rows = shape[0];
    columns = shape[1];
  } else {
    return false;
  }
  return rows > 0 && columns > kYolov6BoxColumns;
}

float largest_class_score(const float* scores, int count) {
  // Eight running maxima side by side, so that the compiler keeps them in one vector register;
  // `v > m ? v : m` passes NaNs over, as the vector maximum does.
  constexpr int kLanes = 8;
  float m[kLanes];
  for (float& lane : m) lane = -std::numeric_limits<float>::infinity();
  int i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    for (int k = 0; k < kLanes; ++k) m[k] = scores[i + k] > m[k] ? scores[i + k] : m[k];
  }
  for (; i < count; ++i) m[0] = scores[i] > m[0] ? scores[i] : m[0];
  float best = m[0];
  for (int k = 1; k < kLanes; ++k) best = m[k] > best ? m[k] : best;
  return best;
}

void decode_yolov6_rows(const float* data, int rows, int columns, float score_threshold,
                        std::vector<Yolov6Detection>& detections) {
  if (columns <= kYolov6BoxColumns) return;
  const int class_count = columns - kYolov6BoxColumns;
  for (int r = 0; r < rows; ++r) {
    const float* row = data + static_cast<std::size_t>(r) * columns;
    const float* classes = row + kYolov6BoxColumns;
    // Most rows fail, and they are told by the largest score alone: unless the first class
    // score is NaN (a row that fails below), it is the value of the first best class's score.
    // Only the rows that pass look for that class.
    if (!(row[4] * largest_class_score(classes, class_count) > score_threshold)) continue;
    const float* best = std::max_element(classes, row + columns);
    const float score = row[4] * *best;
    if (!(score > score_threshold)) continue;
    Yolov6Detection d;
    d.x1 = row[0] - row[2] * 0.5f;
    d.y1 = row[1] - row[3] * 0.5f;
    d.x2 = row[0] + row[2] * 0.5f;
    d.y2 = row[1] + row[3] * 0.5f;
    d.score = score;
    d.label = static_cast<unsigned int>(best - classes);
    detections.push_back(d);
  }
}

void yolov6_to_frame(std::vector<Yolov6Detection>& detections, const LetterboxGeometry& geometry) {
  std::size_t kept = 0;
  for (Yolov6Detection& d : detections) {
    if (box_to_frame(geometry, d.x1, d.y1, d.x2, d.y2)) detections[kept++] = d;
  }
  detections.resize(kept);
}

std::vector<Yolov6Detection> suppress_yolov6(const std::vector<Yolov6Detection>& detections,
                                             float iou_threshold, unsigned int topk,
                                             unsigned int nms_kind) {
  if (nms_kind == kYolov6BlendNms) return blend(detections, iou_threshold, topk);
  if (nms_kind != kYolov6HardNms && nms_kind != kYolov6ClassNms) {
    throw std::invalid_argument("YOLOv6: unknown overlap-suppression kind " +
                                std::to_string(nms_kind) + " (0, 1 or 2 expected)");
  }
  std::vector<cv::Rect2f> rects;
  std::vector<float> scores;
  std::vector<int> labels;
  rects.reserve(detections.size());
  scores.reserve(detections.size());
  labels.reserve(detections.size());
  for (const Yolov6Detection& d : detections) {
    rects.push_back(rect_of(d));
    scores.push_back(d.score);
    labels.push_back(static_cast<int>(d.label));
  }
  const std::vector<int> survivors = nms_indices(
      rects, scores, iou_threshold, nms_kind == kYolov6ClassNms ? &labels : nullptr, topk);
  std::vector<Yolov6Detection> kept;
  kept.reserve(survivors.size());
  for (int index : survivors) kept.push_back(detections[index]);
  return kept;
}

void append_yolov6_records(const std::vector<Yolov6Detection>& detections,
                           std::vector<Boxf>& detected) {
  for (const Yolov6Detection& d : detections) {
    Boxf box;
    box.x1 = d.x1;
    box.y1 = d.y1;
    box.x2 = d.x2;
    box.y2 = d.y2;
    box.score = d.score;
    box.label = d.label;
    box.valid = true;
    detected.push_back(box);
  }
}

}  // namespace framelens
