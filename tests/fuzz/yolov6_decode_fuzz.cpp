// YOLOv6 decoding on output tensors from the input: any shape for the shape test, then rows of
// any small width (raw float bits among the values) in storage of exactly their size. The rows
// must decode to what a decoder written here from the documented row format finds; the mapping
// to the frame must keep exactly the boxes with area left, clamped to the frame; each
// suppression kind must keep at most topk, best first, with no two kept boxes (of one class, for
// kind 2) overlapping beyond the threshold, and blending must leave finite boxes inside the
// frame; the records must be appended valid, in order, after those already in the list.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "components/boxes/nms.h"
#include "components/onnx/letterbox.h"
#include "components/yolov6/yolov6_decode.h"
#include "fuzz_support.h"

namespace {

using framelens::LetterboxGeometry;
using framelens::Yolov6Detection;

using framelens::fuzz::any_float;
using framelens::fuzz::require;

bool same_float(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

bool same(const Yolov6Detection& a, const Yolov6Detection& b) {
  return same_float(a.x1, b.x1) && same_float(a.y1, b.y1) && same_float(a.x2, b.x2) &&
         same_float(a.y2, b.y2) && same_float(a.score, b.score) && a.label == b.label;
}

cv::Rect2f rect_of(const Yolov6Detection& d) {
  return {d.x1, d.y1, d.x2 - d.x1, d.y2 - d.y1};
}

void check_rows_shape(FuzzedDataProvider& input) {
  std::vector<int> shape(input.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (int& d : shape) {
    d = input.ConsumeBool() ? input.ConsumeIntegralInRange<int>(-1, 90)
                            : input.ConsumeIntegral<int>();
  }
  int rows = -7, columns = -7;
  const bool fits = framelens::yolov6_rows_shape(shape, rows, columns);
  bool expected = false;
  int expected_rows = 0, expected_columns = 0;
  if (shape.size() == 2 || (shape.size() == 3 && shape[0] == 1)) {
    expected_rows = shape[shape.size() - 2];
    expected_columns = shape.back();
    expected = expected_rows > 0 && expected_columns >= 6;
  }
  require(fits == expected);
  if (fits) require(rows == expected_rows && columns == expected_columns);
}

// Rows by the format: cx, cy, w, h, objectness, class scores; the score is objectness times the
// best class score, the label the first class that has it.
std::vector<Yolov6Detection> reference_decode(const std::vector<float>& data, int rows, int columns,
                                              float threshold) {
  std::vector<Yolov6Detection> out;
  if (rows <= 0 || columns < 6) return out;
  for (int r = 0; r < rows; ++r) {
    const float* v = &data.at(static_cast<std::size_t>(r) * columns);
    int best = 0;
    for (int c = 1; c < columns - 5; ++c) {
      if (v[5 + best] < v[5 + c]) best = c;
    }
    const float score = v[4] * v[5 + best];
    if (!(score > threshold)) continue;
    Yolov6Detection d;
    d.x1 = v[0] - v[2] / 2;
    d.y1 = v[1] - v[3] / 2;
    d.x2 = v[0] + v[2] / 2;
    d.y2 = v[1] + v[3] / 2;
    d.score = score;
    d.label = static_cast<unsigned int>(best);
    out.push_back(d);
  }
  return out;
}

// The detection mapped to frame pixels and clamped, or nothing when no area is left.
bool mapped(const LetterboxGeometry& g, Yolov6Detection& d) {
  const float w = static_cast<float>(g.frame.width), h = static_cast<float>(g.frame.height);
  const float e[4] = {(d.x1 - static_cast<float>(g.offset.x)) / g.scale_x,
                      (d.y1 - static_cast<float>(g.offset.y)) / g.scale_y,
                      (d.x2 - static_cast<float>(g.offset.x)) / g.scale_x,
                      (d.y2 - static_cast<float>(g.offset.y)) / g.scale_y};
  for (float v : e) {
    if (!std::isfinite(v)) return false;
  }
  d.x1 = std::clamp(e[0], 0.0f, w);
  d.y1 = std::clamp(e[1], 0.0f, h);
  d.x2 = std::clamp(e[2], 0.0f, w);
  d.y2 = std::clamp(e[3], 0.0f, h);
  return d.x2 > d.x1 && d.y2 > d.y1;
}

bool inside(const Yolov6Detection& d, const LetterboxGeometry& g) {
  return std::isfinite(d.x1) && std::isfinite(d.y1) && std::isfinite(d.x2) && std::isfinite(d.y2) &&
         0 <= d.x1 && d.x1 <= d.x2 && d.x2 <= g.frame.width && 0 <= d.y1 && d.y1 <= d.y2 &&
         d.y2 <= g.frame.height;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  check_rows_shape(input);

  const int rows = input.ConsumeIntegralInRange<int>(-2, 48);
  const int columns = input.ConsumeBool() ? 85 : input.ConsumeIntegralInRange<int>(0, 24);
  const cv::Size in{input.ConsumeIntegralInRange<int>(1, 700),
                    input.ConsumeIntegralInRange<int>(1, 700)};
  const cv::Size frame{input.ConsumeIntegralInRange<int>(1, 4000),
                       input.ConsumeIntegralInRange<int>(1, 4000)};
  const LetterboxGeometry g = framelens::letterbox_geometry(frame, in, input.ConsumeBool());
  const std::uint8_t threshold_kind = input.ConsumeIntegral<std::uint8_t>();
  const float threshold = threshold_kind < 16    ? any_float(input)
                          : threshold_kind < 128 ? 0.5f
                                                 : input.ConsumeIntegral<std::uint8_t>() / 255.0f;
  const float iou = input.ConsumeIntegral<std::uint8_t>() / 255.0f;
  const unsigned int topk = input.ConsumeBool() ? input.ConsumeIntegralInRange<unsigned int>(0, 12)
                                                : std::numeric_limits<unsigned int>::max();
  const unsigned int kind = input.ConsumeIntegral<std::uint8_t>() < 250
                                ? input.ConsumeIntegralInRange<unsigned int>(0, 2)
                                : input.ConsumeIntegral<unsigned int>();

  // The output rows: box columns in input pixels, scores in 0..1, or raw bits.
  const std::size_t count = rows > 0 && columns > 0 ? static_cast<std::size_t>(rows) * columns : 0;
  std::vector<float> tensor(count);
  const bool raw = input.ConsumeIntegral<std::uint8_t>() < 24;
  for (std::size_t i = 0; i < count && input.remaining_bytes() > 0; ++i) {
    const std::size_t column = i % columns;
    if (raw) {
      tensor[i] = any_float(input);
    } else if (column < 4) {
      const float whole = static_cast<float>(input.ConsumeIntegralInRange<int>(-64, 800));
      tensor[i] = whole + input.ConsumeIntegral<std::uint8_t>() / 256.0f;
    } else {
      tensor[i] = input.ConsumeIntegral<std::uint8_t>() / 255.0f;
    }
  }

  std::vector<Yolov6Detection> detections(1);  // detections already there stay
  detections[0].label = 12345;
  framelens::decode_yolov6_rows(tensor.data(), rows, columns, threshold, detections);
  const std::vector<Yolov6Detection> expected = reference_decode(tensor, rows, columns, threshold);
  require(detections.size() == expected.size() + 1 && detections[0].label == 12345);
  for (std::size_t i = 0; i < expected.size(); ++i) require(same(detections[i + 1], expected[i]));
  detections.erase(detections.begin());

  std::vector<Yolov6Detection> in_frame;
  for (Yolov6Detection d : detections) {
    if (mapped(g, d)) in_frame.push_back(d);
  }
  framelens::yolov6_to_frame(detections, g);
  require(detections.size() == in_frame.size());
  for (std::size_t i = 0; i < in_frame.size(); ++i) require(same(detections[i], in_frame[i]));

  std::vector<Yolov6Detection> kept;
  try {
    kept = framelens::suppress_yolov6(detections, iou, topk, kind);
    require(kind <= 2);
  } catch (const std::invalid_argument&) {
    require(kind > 2);
    return 0;
  }
  require(kept.size() <= topk && kept.size() <= detections.size());
  require(detections.empty() || topk == 0 || !kept.empty());
  std::vector<bool> used(detections.size(), false);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const Yolov6Detection& k = kept[i];
    // Blending with scores of both signs (only a negative threshold lets them through) may
    // extrapolate; the detectors' thresholds are positive.
    require(inside(k, g) || (kind == framelens::kYolov6BlendNms && threshold < 0));
    require(k.label < static_cast<unsigned int>(columns - 5) && k.score > threshold);
    if (i > 0) require(kept[i - 1].score >= k.score);
    // Each kept box is a detection of its own (for blending: its score and label).
    bool found = false;
    for (std::size_t j = 0; j < detections.size() && !found; ++j) {
      const Yolov6Detection& d = detections[j];
      const bool match = kind == framelens::kYolov6BlendNms
                             ? same_float(d.score, k.score) && d.label == k.label
                             : same(d, k);
      if (!used[j] && match) found = used[j] = true;
    }
    require(found);
    if (kind == framelens::kYolov6BlendNms) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (kind == framelens::kYolov6ClassNms && kept[j].label != k.label) continue;
      require(!(framelens::intersection_over_union(rect_of(kept[j]), rect_of(k)) > iou));
    }
  }
  // Hard suppression with room to spare: every box left out overlaps a kept one beyond the
  // threshold (of its class, for kind 2).
  if (kind != framelens::kYolov6BlendNms && kept.size() < topk) {
    for (std::size_t j = 0; j < detections.size(); ++j) {
      if (used[j]) continue;
      bool overlapped = false;
      for (const Yolov6Detection& k : kept) {
        if (kind == framelens::kYolov6ClassNms && k.label != detections[j].label) continue;
        overlapped = overlapped ||
                     framelens::intersection_over_union(rect_of(k), rect_of(detections[j])) > iou;
      }
      require(overlapped);
    }
  }

  std::vector<framelens::Boxf> records(1);
  records[0].label = 999;
  framelens::append_yolov6_records(kept, records);
  require(records.size() == kept.size() + 1 && records[0].label == 999 && !records[0].valid);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const framelens::Boxf& r = records[i + 1];
    require(r.valid && r.x1 == kept[i].x1 && r.y1 == kept[i].y1 && r.x2 == kept[i].x2 &&
            r.y2 == kept[i].y2 && r.score == kept[i].score && r.label == kept[i].label);
  }
  return 0;
}
