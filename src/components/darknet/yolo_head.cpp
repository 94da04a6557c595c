#include "components/darknet/yolo_head.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include <opencv2/dnn.hpp>

#include "platform/parallel.h"

namespace framelens {

namespace {

inline float logistic(float x) {
  return 1.0f / (1.0f + std::exp(-x));
}

}  // namespace

void check_yolo_head(int height, int width, const YoloHeadParams& params) {
  if (params.classes <= 0 || params.anchor_count() <= 0 || params.anchors.size() % 2 != 0 ||
      height <= 0 || width <= 0 || params.net_width <= 0 || params.net_height <= 0) {
    throw std::invalid_argument("a [yolo] head needs classes, anchors and positive sides");
  }
}

void transform_yolo_cells(const float* in, float* out, int y, int height, int width,
                          const YoloHeadParams& params) {
  const int anchors = params.anchor_count();
  const int length = params.row_length();
  const int classes = params.classes;
  const float thresh = params.thresh;
  const float scale_x_y = params.scale_x_y;
  const float net_w = static_cast<float>(params.net_width);
  const float net_h = static_cast<float>(params.net_height);
  const float cols_f = static_cast<float>(width);
  const float rows_f = static_cast<float>(height);
  const float* anchor = params.anchors.data();
  const std::size_t first = static_cast<std::size_t>(y) * width * anchors * length;
  for (int x = 0; x < width; ++x) {
    for (int a = 0; a < anchors; ++a) {
      const std::size_t at = first + (static_cast<std::size_t>(x) * anchors + a) * length;
      const float* source = in + at;
      float* row = out + at;
      const float objectness = logistic(source[4]);
      const float box_w = std::exp(source[2]) * anchor[2 * a] / net_w;
      const float box_h = std::exp(source[3]) * anchor[2 * a + 1] / net_h;
      row[0] = (static_cast<float>(x) + ((logistic(source[0]) - 0.5f) * scale_x_y + 0.5f)) / cols_f;
      row[1] = (static_cast<float>(y) + ((logistic(source[1]) - 0.5f) * scale_x_y + 0.5f)) / rows_f;
      row[2] = box_w;
      row[3] = box_h;
      row[4] = objectness;
      // A class score is at most the objectness: none can pass when it does not.
      if (!(objectness > thresh)) {
        for (int c = 0; c < classes; ++c) row[5 + c] = 0.0f;
        continue;
      }
      for (int c = 0; c < classes; ++c) {
        const float probability = objectness * logistic(source[5 + c]);
        row[5 + c] = probability > thresh ? probability : 0.0f;
      }
    }
  }
}

void transform_yolo_head(float* rows, int height, int width, const YoloHeadParams& params,
                         YoloHeadScratch& scratch) {
  check_yolo_head(height, width, params);
  // Rows are independent until the suppression: bands of image rows in parallel.
  parallel_for(
      cv::Range(0, height),
      [&](const cv::Range& band) {
        for (int y = band.start; y < band.end; ++y) {
          transform_yolo_cells(rows, rows, y, height, width, params);
        }
      },
      std::max(1.0, height / 8.0));
  suppress_in_yolo_head(rows, height, width, params, scratch);
}

void suppress_in_yolo_head(float* rows, int height, int width, const YoloHeadParams& params,
                           YoloHeadScratch& scratch) {
  const int anchors = params.anchor_count();
  const int length = params.row_length();
  const int classes = params.classes;
  const float thresh = params.thresh;
  if (!(params.nms_threshold > 0.0f)) return;
  const std::size_t total = static_cast<std::size_t>(height) * width * anchors;
  scratch.live_rows.clear();
  for (std::size_t r = 0; r < total; ++r) {
    if (rows[r * length + 4] > thresh) scratch.live_rows.push_back(static_cast<int>(r));
  }
  // cv::dnn::NMSBoxes keeps the rows above thresh in the order of a stable sort by score, so
  // running it on just those rows of a class, in row order, keeps exactly what it keeps on all.
  for (int c = 0; c < classes; ++c) {
    scratch.boxes.clear();
    scratch.scores.clear();
    scratch.members.clear();
    for (const int r : scratch.live_rows) {
      const float* row = rows + static_cast<std::size_t>(r) * length;
      const float score = row[5 + c];
      if (!(score > thresh)) continue;
      cv::Rect2d box;
      box.width = row[2];
      box.height = row[3];
      box.x = row[0] - box.width / 2;
      box.y = row[1] - box.height / 2;
      scratch.boxes.push_back(box);
      scratch.scores.push_back(score);
      scratch.members.push_back(r);
    }
    if (scratch.members.size() < 2) continue;
    cv::dnn::NMSBoxes(scratch.boxes, scratch.scores, thresh, params.nms_threshold, scratch.kept);
    std::vector<char> keep(scratch.members.size(), 0);
    for (const int k : scratch.kept) keep[static_cast<std::size_t>(k)] = 1;
    for (std::size_t m = 0; m < scratch.members.size(); ++m) {
      if (!keep[m]) rows[static_cast<std::size_t>(scratch.members[m]) * length + 5 + c] = 0.0f;
    }
  }
}

}  // namespace framelens
