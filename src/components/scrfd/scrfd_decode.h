// Decoding of SCRFD face-detector outputs: anchor-free boxes and five landmarks per anchor at
// several strides, suppression of overlaps, and the mapping back to frame pixels.
#ifndef FRAMELENS_COMPONENTS_SCRFD_DECODE_H
#define FRAMELENS_COMPONENTS_SCRFD_DECODE_H

#include <array>
#include <cstddef>
#include <vector>

#include <opencv2/core/types.hpp>

#include "components/boxes/lite_types.h"
#include "components/onnx/letterbox.h"

namespace framelens {

constexpr int kScrfdLandmarks = 5;

// How one stride's three tensors are laid out. With A anchors per cell, H x W cells and C values
// per anchor (1 score, 4 distances, 10 landmark offsets):
//  - kMaps: NCHW maps [1, A*C, H, W]; channel a*C + k holds value k of anchor a.
//  - kRows: one row per anchor, [A*H*W, C] (optionally with a leading 1); row (y*W + x)*A + a.
enum class ScrfdLayout { kMaps, kRows };

// One stride level of the model and which network outputs carry it.
struct ScrfdLevel {
  int stride = 0;
  int height = 0;  // cells down
  int width = 0;   // cells across
  int anchors = 0;
  ScrfdLayout layout = ScrfdLayout::kMaps;
  int score_output = -1;  // index into the network's outputs
  int box_output = -1;
  int landmark_output = -1;

  std::size_t cells() const { return static_cast<std::size_t>(height) * width; }
  // Elements that a tensor of this level holds for `values` values per anchor.
  std::size_t elements(int values) const { return cells() * anchors * values; }
};

// Works out the levels from the shapes of the network's outputs for an input of `input` size.
// Maps are grouped by their cell grid, rows by their row count (strides 8, 16, 32, ... from the
// largest group down); every level needs a score, a box and a landmark tensor and all levels the
// same anchor count. Outputs that fit no role are ignored. Returns the levels by stride; throws
// std::runtime_error, listing the shapes, when no complete level is found or they contradict.
std::vector<ScrfdLevel> plan_scrfd_levels(const std::vector<std::vector<int>>& output_shapes,
                                          cv::Size input);

// One decoded face, in network-input pixels until it is mapped back.
struct ScrfdFace {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  float score = 0;
  std::array<cv::Point2f, kScrfdLandmarks> points{};  // eyes (left, right), nose, mouth corners
};

// Appends the anchors of one level whose score is above `score_threshold`. The anchor of cell
// (x, y) sits at (x * stride, y * stride); its box edges are that point minus the left and top
// distances and plus the right and bottom distances, each times the stride, and each landmark is
// that point plus its offset times the stride. The three pointers hold level.elements(1), (4) and
// (10) floats in the level's layout.
void decode_scrfd_level(const ScrfdLevel& level, const float* scores, const float* boxes,
                        const float* landmarks, float score_threshold,
                        std::vector<ScrfdFace>& faces);

// Maps the faces to frame pixels (clamped to the frame, dropping any left without area),
// suppresses overlaps above `iou_threshold` (best score first) and appends at most `topk`
// records, best first, each valid and with five valid landmarks.
void finish_scrfd_faces(std::vector<ScrfdFace>& faces, const LetterboxGeometry& geometry,
                        float iou_threshold, unsigned int topk,
                        std::vector<BoxfWithLandmarksType>& detected);

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_SCRFD_DECODE_H
