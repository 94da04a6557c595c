// Darknet [yolo] output rows from the input: one to three matrices of any small width (raw
// float bits among the values), sometimes a view on part of a wider matrix whose other columns
// hold values that would change the result if they were read, plus matrices of the wrong type
// or shape, which must be refused with std::invalid_argument. The candidates must be those a
// decoder written here from the documented row format finds (non-finite boxes left out), and the
// detections, best first, the boxes that survive suppression within each class, clamped to the
// frame and truncated to whole pixels, with their scores and classes, none outside the frame.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "components/boxes/nms.h"
#include "components/darknet/yolo_decode.h"
#include "fuzz_support.h"

namespace {

using framelens::bbox_t;
using framelens::YoloCandidates;

using framelens::fuzz::any_float;
using framelens::fuzz::require;

bool same_float(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The candidates of one matrix by the row format: cx, cy, w, h relative to the input,
// objectness, class scores; kept when the objectness and the best class score (first on a tie)
// exceed the threshold and the scaled box is finite.
void reference_collect(const cv::Mat& m, float threshold, cv::Size frame, YoloCandidates& out) {
  const float fw = static_cast<float>(frame.width), fh = static_cast<float>(frame.height);
  for (int r = 0; r < m.rows; ++r) {
    const float objectness = m.at<float>(r, 4);
    if (!(objectness > threshold)) continue;
    int best = 5;
    for (int c = 6; c < m.cols; ++c) {
      if (m.at<float>(r, best) < m.at<float>(r, c)) best = c;
    }
    const float score = m.at<float>(r, best);
    if (!(score > threshold)) continue;
    const float w = m.at<float>(r, 2) * fw;
    const float h = m.at<float>(r, 3) * fh;
    const float x = m.at<float>(r, 0) * fw - w / 2;
    const float y = m.at<float>(r, 1) * fh - h / 2;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) {
      continue;
    }
    out.boxes.emplace_back(x, y, w, h);
    out.scores.push_back(score);
    out.class_ids.push_back(best - 5);
  }
}

// The detection a candidate box becomes, or false when nothing of it is inside the frame.
bool reference_detection(const cv::Rect2f& b, cv::Size frame, bbox_t& d) {
  const float fw = static_cast<float>(frame.width), fh = static_cast<float>(frame.height);
  const float left = std::min(std::max(b.x, 0.0f), fw);
  const float top = std::min(std::max(b.y, 0.0f), fh);
  const float right = std::min(std::max(b.x + b.width, 0.0f), fw);
  const float bottom = std::min(std::max(b.y + b.height, 0.0f), fh);
  if (!(right > left && bottom > top)) return false;
  d.x = static_cast<unsigned int>(std::trunc(left));
  d.y = static_cast<unsigned int>(std::trunc(top));
  d.width = static_cast<unsigned int>(std::trunc(right - left));
  d.height = static_cast<unsigned int>(std::trunc(bottom - top));
  return true;
}

// A matrix of `rows` x `cols` floats, a view on the left columns of a wider one when `view`.
cv::Mat output_rows(FuzzedDataProvider& input, int rows, int cols, bool view, bool raw) {
  const int extra = view ? 3 : 0;
  cv::Mat whole(rows, cols + extra, CV_32F, cv::Scalar(1e30f));  // the columns outside the view
  cv::Mat m = whole.colRange(0, cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      float v = 0.0f;
      if (input.remaining_bytes() == 0) {
      } else if (raw) {
        v = any_float(input);
      } else if (c < 4) {
        v = input.ConsumeIntegralInRange<int>(-40, 300) / 256.0f;
      } else {
        v = input.ConsumeIntegral<std::uint8_t>() / 255.0f;
      }
      m.at<float>(r, c) = v;
    }
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const cv::Size frame{input.ConsumeIntegralInRange<int>(1, 5000),
                       input.ConsumeIntegralInRange<int>(1, 5000)};
  const std::uint8_t threshold_kind = input.ConsumeIntegral<std::uint8_t>();
  const float threshold = threshold_kind < 16    ? any_float(input)
                          : threshold_kind < 128 ? 0.25f
                                                 : input.ConsumeIntegral<std::uint8_t>() / 255.0f;
  const float iou = input.ConsumeIntegral<std::uint8_t>() / 255.0f;

  // Matrices that are no [yolo] output.
  YoloCandidates candidates;
  candidates.boxes.emplace_back(1.0f, 2.0f, 3.0f, 4.0f);  // what is there stays
  candidates.scores.push_back(0.5f);
  candidates.class_ids.push_back(7);
  switch (input.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: {
      const cv::Mat doubles(2, 8, CV_64F, cv::Scalar(0.9));
      bool refused = false;
      try {
        framelens::collect_yolo_candidates(doubles, threshold, frame, candidates);
      } catch (const std::invalid_argument&) {
        refused = true;
      }
      require(refused);
      break;
    }
    case 1: {
      const int sizes[3] = {2, 3, 8};
      const cv::Mat cube(3, sizes, CV_32F, cv::Scalar(0.9f));
      bool refused = false;
      try {
        framelens::collect_yolo_candidates(cube, threshold, frame, candidates);
      } catch (const std::invalid_argument&) {
        refused = true;
      }
      require(refused);
      break;
    }
    case 2:
      framelens::collect_yolo_candidates(cv::Mat(), threshold, frame, candidates);
      break;
    default:
      break;
  }
  require(candidates.size() == 1 && candidates.class_ids.size() == 1 &&
          candidates.scores.size() == 1);

  YoloCandidates expected = candidates;
  const int outputs = input.ConsumeIntegralInRange<int>(1, 3);
  for (int o = 0; o < outputs; ++o) {
    const int rows = input.ConsumeIntegralInRange<int>(1, 40);
    const int cols = input.ConsumeIntegralInRange<int>(0, 20);
    const bool view = input.ConsumeBool();
    const bool raw = input.ConsumeIntegral<std::uint8_t>() < 32;
    const cv::Mat m = output_rows(input, rows, cols, view, raw);
    if (cols == 0) {  // an empty matrix: no rows to read
      framelens::collect_yolo_candidates(m, threshold, frame, candidates);
      continue;
    }
    if (cols < 6) {
      bool refused = false;
      try {
        framelens::collect_yolo_candidates(m, threshold, frame, candidates);
      } catch (const std::invalid_argument&) {
        refused = true;
      }
      require(refused);
      continue;
    }
    framelens::collect_yolo_candidates(m, threshold, frame, candidates);
    reference_collect(m, threshold, frame, expected);
  }
  require(candidates.size() == expected.size() && candidates.scores.size() == expected.size() &&
          candidates.class_ids.size() == expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const cv::Rect2f& a = candidates.boxes[i];
    const cv::Rect2f& b = expected.boxes[i];
    require(same_float(a.x, b.x) && same_float(a.y, b.y) && same_float(a.width, b.width) &&
            same_float(a.height, b.height));
    require(same_float(candidates.scores[i], expected.scores[i]));
    require(candidates.class_ids[i] == expected.class_ids[i]);
  }

  const std::vector<bbox_t> detections = framelens::select_detections(candidates, frame, iou);
  // The suppression within each class (fuzzed on its own in the nms target), then each kept
  // box in frame pixels, those with nothing inside the frame left out.
  const std::vector<int> kept =
      framelens::nms_indices(candidates.boxes, candidates.scores, iou, &candidates.class_ids);
  std::vector<bbox_t> expected_detections;
  for (int k : kept) {
    bbox_t d;
    if (!reference_detection(candidates.boxes[k], frame, d)) continue;
    d.score = candidates.scores[k];
    d.class_id = static_cast<unsigned int>(candidates.class_ids[k]);
    expected_detections.push_back(d);
  }
  require(detections.size() == expected_detections.size());
  for (std::size_t i = 0; i < detections.size(); ++i) {
    const bbox_t& d = detections[i];
    const bbox_t& e = expected_detections[i];
    require(d.x == e.x && d.y == e.y && d.width == e.width && d.height == e.height);
    require(same_float(d.score, e.score) && d.class_id == e.class_id && d.track_id == 0);
    require(std::uint64_t{d.x} + d.width <= static_cast<std::uint64_t>(frame.width));
    require(std::uint64_t{d.y} + d.height <= static_cast<std::uint64_t>(frame.height));
    if (i > 0) require(detections[i - 1].score >= d.score);
  }
  return 0;
}
