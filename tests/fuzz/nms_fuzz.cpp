// Non-maximum suppression on boxes decoded from a model: coordinates may be anything a float
// can hold, scores lie in 0..1 (detectors drop scores below their threshold before suppression,
// so NaN scores never reach it) and often tie. Checks that the kept indices are unique, in range,
// at most max_keep, best score first with ties in input order, that no two kept boxes of one
// class overlap beyond the threshold, and (for finite boxes) that the result is the greedy one:
// every box left out while there was room overlaps a better kept box of its class.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "components/boxes/nms.h"
#include "fuzz_support.h"

namespace {

using framelens::fuzz::any_float;
using framelens::fuzz::require;

bool finite_box(const cv::Rect2f& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
         std::isfinite(r.height) && std::isfinite(r.x + r.width) && std::isfinite(r.y + r.height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const float iou_threshold = input.ConsumeIntegral<std::uint8_t>() / 255.0f;
  const bool with_classes = input.ConsumeBool();
  const std::uint8_t keep_byte = input.ConsumeIntegral<std::uint8_t>();
  const std::size_t max_keep =
      keep_byte == 255 ? std::numeric_limits<std::size_t>::max() : keep_byte;
  const bool mismatched = input.ConsumeIntegral<std::uint8_t>() == 0x5a;

  std::vector<cv::Rect2f> boxes;
  std::vector<float> scores;
  std::vector<int> classes;
  while (input.remaining_bytes() > 0 && boxes.size() < 512) {
    cv::Rect2f box;
    if (input.ConsumeIntegral<std::uint8_t>() < 16) {
      // Raw bits: NaN, infinities, huge and tiny values.
      box = {any_float(input), any_float(input), any_float(input), any_float(input)};
    } else {
      // A small grid where boxes overlap often, sizes possibly zero or negative.
      box = {
          input.ConsumeIntegral<std::int8_t>() / 4.0f, input.ConsumeIntegral<std::int8_t>() / 4.0f,
          input.ConsumeIntegral<std::int8_t>() / 2.0f, input.ConsumeIntegral<std::int8_t>() / 2.0f};
    }
    boxes.push_back(box);
    scores.push_back(input.ConsumeIntegral<std::uint8_t>() / 255.0f);
    classes.push_back(input.ConsumeIntegralInRange<int>(-1, 2));
  }
  const std::vector<int>* class_ids = with_classes ? &classes : nullptr;

  if (mismatched && !boxes.empty()) {
    std::vector<float> short_scores(scores.begin(), scores.end() - 1);
    try {
      framelens::nms_indices(boxes, short_scores, iou_threshold, class_ids, max_keep);
      require(false);
    } catch (const std::invalid_argument&) {
    }
    return 0;
  }

  const std::vector<int> kept =
      framelens::nms_indices(boxes, scores, iou_threshold, class_ids, max_keep);
  const int n = static_cast<int>(boxes.size());
  require(kept.size() <= boxes.size() && kept.size() <= max_keep);
  require(boxes.empty() || max_keep == 0 || !kept.empty());

  std::vector<bool> is_kept(boxes.size(), false);
  for (int index : kept) {
    require(index >= 0 && index < n);
    require(!is_kept[index]);
    is_kept[index] = true;
  }
  for (std::size_t i = 1; i < kept.size(); ++i) {
    const int a = kept[i - 1], b = kept[i];
    require(scores[a] >= scores[b]);
    if (scores[a] == scores[b]) require(a < b);
  }
  auto same_class = [&](int a, int b) { return !class_ids || classes[a] == classes[b]; };

  // No two kept boxes of one class overlap beyond the threshold. The overlap of boxes with
  // non-finite coordinates has no meaning, so only finite pairs are held to it (both ways).
  for (std::size_t i = 0; i < kept.size(); ++i) {
    for (std::size_t j = i + 1; j < kept.size(); ++j) {
      const int a = kept[i], b = kept[j];
      if (!same_class(a, b) || !finite_box(boxes[a]) || !finite_box(boxes[b])) continue;
      require(!(framelens::intersection_over_union(boxes[a], boxes[b]) > iou_threshold));
      require(!(framelens::intersection_over_union(boxes[b], boxes[a]) > iou_threshold));
    }
  }

  // Greedy: in score order (ties by index), every box left out before the result was full
  // overlaps a kept box of its class that comes earlier.
  if (std::all_of(boxes.begin(), boxes.end(), finite_box)) {
    std::vector<int> order(boxes.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return scores[a] > scores[b]; });
    std::size_t kept_so_far = 0;
    for (int candidate : order) {
      if (kept_so_far == kept.size()) break;  // the rest was cut off by max_keep or all kept
      if (is_kept[candidate]) {
        require(kept[kept_so_far] == candidate);
        ++kept_so_far;
        continue;
      }
      bool suppressed = false;
      for (std::size_t k = 0; k < kept_so_far && !suppressed; ++k) {
        suppressed =
            same_class(candidate, kept[k]) &&
            framelens::intersection_over_union(boxes[candidate], boxes[kept[k]]) > iou_threshold;
      }
      require(suppressed);
    }
    // With room left over, every box was either kept or suppressed: none is left unexamined.
    if (kept.size() < max_keep) {
      for (int candidate : order) {
        if (is_kept[candidate]) continue;
        bool suppressed = false;
        for (int survivor : kept) {
          if (survivor == candidate) continue;
          suppressed = suppressed || (same_class(candidate, survivor) &&
                                      framelens::intersection_over_union(
                                          boxes[candidate], boxes[survivor]) > iou_threshold);
        }
        require(suppressed);
      }
    }
  }
  return 0;
}
