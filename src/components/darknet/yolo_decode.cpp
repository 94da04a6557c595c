#include "components/darknet/yolo_decode.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/core/utility.hpp>

#include "components/boxes/nms.h"
#include "platform/parallel.h"

namespace framelens {

namespace {

// Rows [first, last) of one output, appended in row order.
void collect_rows(const cv::Mat& rows, int first, int last, float threshold, float frame_w,
                  float frame_h, YoloCandidates& candidates) {
  const int classes = rows.cols - 5;
  for (int r = first; r < last; ++r) {
    const float* row = rows.ptr<float>(r);
    if (!(row[4] > threshold)) continue;
    const float* scores = row + 5;
    int best = 0;
    for (int c = 1; c < classes; ++c) {
      if (scores[c] > scores[best]) best = c;
    }
    if (!(scores[best] > threshold)) continue;
    const float w = row[2] * frame_w;
    const float h = row[3] * frame_h;
    const float x = row[0] * frame_w - 0.5f * w;
    const float y = row[1] * frame_h - 0.5f * h;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) {
      continue;
    }
    candidates.boxes.emplace_back(x, y, w, h);
    candidates.scores.push_back(scores[best]);
    candidates.class_ids.push_back(best);
  }
}

void append(const YoloCandidates& part, YoloCandidates& candidates) {
  candidates.boxes.insert(candidates.boxes.end(), part.boxes.begin(), part.boxes.end());
  candidates.scores.insert(candidates.scores.end(), part.scores.begin(), part.scores.end());
  candidates.class_ids.insert(candidates.class_ids.end(), part.class_ids.begin(),
                              part.class_ids.end());
}

}  // namespace

int yolo_decode_chunks(int rows, int threads) {
  return std::max(1, std::min(threads, rows / kYoloRowsPerChunk));
}

void collect_yolo_candidates(const cv::Mat& rows, float threshold, cv::Size frame_size,
                             YoloCandidates& candidates, int chunks) {
  if (rows.empty()) return;
  if (rows.type() != CV_32FC1 || rows.dims != 2 || rows.cols < 6) {
    throw std::invalid_argument(
        "a [yolo] output must be a 2-D float matrix of box, objectness and class scores");
  }
  const float frame_w = static_cast<float>(frame_size.width);
  const float frame_h = static_cast<float>(frame_size.height);
  if (chunks <= 0) chunks = yolo_decode_chunks(rows.rows, cv::getNumThreads());
  chunks = std::min(chunks, rows.rows);
  if (chunks <= 1) {
    collect_rows(rows, 0, rows.rows, threshold, frame_w, frame_h, candidates);
    return;
  }
  // Each chunk of rows into its own list, the lists then joined in row order: the candidates
  // come out exactly as one pass gives them.
  std::vector<YoloCandidates> parts(static_cast<std::size_t>(chunks));
  const int n = rows.rows;
  parallel_for(cv::Range(0, chunks), [&](const cv::Range& range) {
    for (int c = range.start; c < range.end; ++c) {
      collect_rows(rows, static_cast<int>(static_cast<long long>(c) * n / chunks),
                   static_cast<int>(static_cast<long long>(c + 1) * n / chunks), threshold, frame_w,
                   frame_h, parts[static_cast<std::size_t>(c)]);
    }
  });
  for (const YoloCandidates& part : parts) append(part, candidates);
}

std::vector<bbox_t> select_detections(const YoloCandidates& candidates, cv::Size frame_size,
                                      float iou_threshold, const ParallelJobs& jobs) {
  const std::vector<int> kept = nms_indices_by_class(candidates.boxes, candidates.scores,
                                                     iou_threshold, candidates.class_ids, jobs);
  const float frame_w = static_cast<float>(frame_size.width);
  const float frame_h = static_cast<float>(frame_size.height);
  std::vector<bbox_t> detections;
  detections.reserve(kept.size());
  for (int i : kept) {
    const cv::Rect2f& box = candidates.boxes[static_cast<std::size_t>(i)];
    const float left = std::clamp(box.x, 0.0f, frame_w);
    const float top = std::clamp(box.y, 0.0f, frame_h);
    const float right = std::clamp(box.x + box.width, 0.0f, frame_w);
    const float bottom = std::clamp(box.y + box.height, 0.0f, frame_h);
    if (!(right > left) || !(bottom > top)) continue;
    bbox_t detection;
    detection.x = static_cast<unsigned int>(left);
    detection.y = static_cast<unsigned int>(top);
    detection.width = static_cast<unsigned int>(right - left);
    detection.height = static_cast<unsigned int>(bottom - top);
    detection.score = candidates.scores[static_cast<std::size_t>(i)];
    detection.class_id =
        static_cast<unsigned int>(candidates.class_ids[static_cast<std::size_t>(i)]);
    detection.track_id = 0;
    detections.push_back(detection);
  }
  return detections;
}

}  // namespace framelens
