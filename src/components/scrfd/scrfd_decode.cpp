#include "components/scrfd/scrfd_decode.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "components/boxes/nms.h"
#include "components/onnx/onnx_shape.h"

namespace framelens {
namespace {

// Cells of `stride` pixels that cover `input` pixels; in 64 bits, so that no input size overflows.
int cells_along(int input, int stride) {
  return static_cast<int>((static_cast<int64_t>(input) + stride - 1) / stride);
}

// Values per anchor of the three tensors of a level.
constexpr int kScoreValues = 1;
constexpr int kBoxValues = 4;
constexpr int kLandmarkValues = 2 * kScrfdLandmarks;

struct Tensor {
  int output;
  int values;  // channels of a map, columns of a row tensor
};

// Orders a group's tensors as score, box, landmarks; false unless they are exactly those three
// with `anchors` per cell for maps (A, 4A, 10A channels) or one value set per row (1, 4, 10).
// The products are taken in 64 bits: a channel count near the largest int must not overflow.
bool assign_roles(std::vector<Tensor> group, int anchors_per_value, ScrfdLevel& level) {
  if (group.size() != 3) return false;
  std::sort(group.begin(), group.end(),
            [](const Tensor& a, const Tensor& b) { return a.values < b.values; });
  const int64_t anchors = anchors_per_value;
  if (group[0].values != kScoreValues * anchors || group[1].values != kBoxValues * anchors ||
      group[2].values != kLandmarkValues * anchors) {
    return false;
  }
  level.score_output = group[0].output;
  level.box_output = group[1].output;
  level.landmark_output = group[2].output;
  return true;
}

}  // namespace

std::vector<ScrfdLevel> plan_scrfd_levels(const std::vector<std::vector<int>>& output_shapes,
                                          cv::Size input) {
  const auto reject = [&](const std::string& why) {
    throw std::runtime_error("SCRFD outputs " + describe_shapes(output_shapes) + " for input " +
                             std::to_string(input.width) + "x" + std::to_string(input.height) +
                             ": " + why);
  };
  if (input.width <= 0 || input.height <= 0) reject("empty input");

  std::map<std::pair<int, int>, std::vector<Tensor>> map_groups;     // by (height, width)
  std::map<int, std::vector<Tensor>, std::greater<int>> row_groups;  // by rows, most first
  for (std::size_t i = 0; i < output_shapes.size(); ++i) {
    const std::vector<int>& s = output_shapes[i];
    const bool positive = std::all_of(s.begin(), s.end(), [](int d) { return d > 0; });
    if (!positive) continue;
    const int output = static_cast<int>(i);
    if (s.size() == 4 && s[0] == 1) {
      map_groups[{s[2], s[3]}].push_back({output, s[1]});
    } else if ((s.size() == 2 || (s.size() == 3 && s[0] == 1)) &&
               (s.back() == kScoreValues || s.back() == kBoxValues ||
                s.back() == kLandmarkValues)) {
      row_groups[s[s.size() - 2]].push_back({output, s.back()});
    }
  }

  std::vector<ScrfdLevel> levels;
  for (const auto& [grid, group] : map_groups) {
    ScrfdLevel level;
    level.layout = ScrfdLayout::kMaps;
    level.height = grid.first;
    level.width = grid.second;
    const int smallest =
        std::min_element(group.begin(), group.end(), [](const Tensor& a, const Tensor& b) {
          return a.values < b.values;
        })->values;
    level.anchors = smallest;
    if (!assign_roles(group, smallest, level)) {
      reject("the maps of the " + std::to_string(grid.first) + "x" + std::to_string(grid.second) +
             " grid are not score, box and landmark maps");
    }
    for (int stride = 1; stride <= 1024; stride *= 2) {
      if (cells_along(input.height, stride) == level.height &&
          cells_along(input.width, stride) == level.width) {
        level.stride = stride;
        break;
      }
    }
    if (level.stride == 0) {
      reject("the " + std::to_string(grid.first) + "x" + std::to_string(grid.second) +
             " grid matches no stride");
    }
    levels.push_back(level);
  }

  int stride = 8;
  for (const auto& [rows, group] : row_groups) {
    ScrfdLevel level;
    level.layout = ScrfdLayout::kRows;
    level.stride = stride;
    level.height = cells_along(input.height, stride);
    level.width = cells_along(input.width, stride);
    const std::size_t cells = level.cells();
    if (cells == 0 || rows % cells != 0) {
      reject("a tensor of " + std::to_string(rows) + " rows matches no anchor grid at stride " +
             std::to_string(stride));
    }
    level.anchors = static_cast<int>(rows / cells);
    if (!assign_roles(group, 1, level)) {
      reject("the tensors of " + std::to_string(rows) + " rows are not score, box and landmarks");
    }
    levels.push_back(level);
    stride *= 2;
  }

  if (levels.empty()) reject("no score, box and landmark tensors found");
  std::sort(levels.begin(), levels.end(),
            [](const ScrfdLevel& a, const ScrfdLevel& b) { return a.stride < b.stride; });
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i].anchors != levels.front().anchors) reject("levels differ in anchors per cell");
    if (i > 0 && levels[i].stride == levels[i - 1].stride) reject("two levels share a stride");
  }
  return levels;
}

void decode_scrfd_level(const ScrfdLevel& level, const float* scores, const float* boxes,
                        const float* landmarks, float score_threshold,
                        std::vector<ScrfdFace>& faces) {
  const int anchors = level.anchors;
  const std::size_t cells = level.cells();
  const float stride = static_cast<float>(level.stride);
  const bool maps = level.layout == ScrfdLayout::kMaps;

  // Value k of anchor a in cell `cell` of a tensor with `values` values per anchor.
  const auto at = [&](const float* data, int values, std::size_t cell, int a, int k) {
    return maps ? data[(static_cast<std::size_t>(a) * values + k) * cells + cell]
                : data[(cell * anchors + a) * values + k];
  };

  for (int a = 0; a < anchors; ++a) {
    for (std::size_t cell = 0; cell < cells; ++cell) {
      const float score = at(scores, kScoreValues, cell, a, 0);
      if (!(score > score_threshold)) continue;
      const float cx = static_cast<float>(cell % level.width) * stride;
      const float cy = static_cast<float>(cell / level.width) * stride;
      ScrfdFace face;
      face.score = score;
      face.x1 = cx - at(boxes, kBoxValues, cell, a, 0) * stride;
      face.y1 = cy - at(boxes, kBoxValues, cell, a, 1) * stride;
      face.x2 = cx + at(boxes, kBoxValues, cell, a, 2) * stride;
      face.y2 = cy + at(boxes, kBoxValues, cell, a, 3) * stride;
      for (int p = 0; p < kScrfdLandmarks; ++p) {
        face.points[p] = {cx + at(landmarks, kLandmarkValues, cell, a, 2 * p) * stride,
                          cy + at(landmarks, kLandmarkValues, cell, a, 2 * p + 1) * stride};
      }
      faces.push_back(face);
    }
  }
}

void finish_scrfd_faces(std::vector<ScrfdFace>& faces, const LetterboxGeometry& geometry,
                        float iou_threshold, unsigned int topk,
                        std::vector<BoxfWithLandmarksType>& detected) {
  std::vector<cv::Rect2f> rects;
  std::vector<float> scores;
  rects.reserve(faces.size());
  scores.reserve(faces.size());
  std::size_t kept = 0;
  for (ScrfdFace& face : faces) {
    if (!box_to_frame(geometry, face.x1, face.y1, face.x2, face.y2)) continue;
    for (cv::Point2f& p : face.points) p = point_to_frame(geometry, p);
    rects.emplace_back(face.x1, face.y1, face.x2 - face.x1, face.y2 - face.y1);
    scores.push_back(face.score);
    faces[kept++] = face;
  }
  faces.resize(kept);

  for (int index : nms_indices(rects, scores, iou_threshold, nullptr, topk)) {
    const ScrfdFace& face = faces[index];
    BoxfWithLandmarksType record;
    record.box.x1 = face.x1;
    record.box.y1 = face.y1;
    record.box.x2 = face.x2;
    record.box.y2 = face.y2;
    record.box.score = face.score;
    record.box.label = 0;
    record.box.valid = true;
    record.landmarks.points.assign(face.points.begin(), face.points.end());
    record.landmarks.valid = true;
    record.valid = true;
    detected.push_back(std::move(record));
  }
}

}  // namespace framelens
