// The duplicate test of object detection on boxes from the input: small ones that overlap
// often, and any 32-bit values, whose sums wrap. For every pair: swapping the arguments never
// changes the result, boxes of one class never duplicate each other, and the result is the one
// a test written here from the rules finds (unsigned 32-bit sums and comparisons, the margin
// 15 % of the width in double precision truncated, the lower middle of a class-0 box at the
// middle of its height plus 20 % of it). The suppression walk must keep exactly the boxes that
// a plain walk over all kept boxes with that test keeps, in order, so its shortcut for boxes far
// apart never changes a result.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "detect/overlap.h"
#include "fuzz_support.h"

namespace {

using framelens::bbox_t;
using u32 = std::uint32_t;

using framelens::fuzz::require;

u32 margin(const bbox_t& b) {
  return static_cast<u32>(std::trunc(0.15 * static_cast<double>(b.width)));
}

// The point at the horizontal middle and 70 % down; a row past 32 bits wraps like the sums.
void lower_middle(const bbox_t& b, u32& x, u32& y) {
  x = b.x + b.width / 2;
  const double row = std::trunc(static_cast<double>(u32{b.y + b.height / 2}) + 0.2 * b.height);
  y = static_cast<u32>(static_cast<std::uint64_t>(row));
}

// `inner` shrunk by m on every side lies inside `outer`.
bool inside(const bbox_t& inner, const bbox_t& outer, u32 m) {
  const u32 inner_right = inner.x + inner.width, inner_bottom = inner.y + inner.height;
  const u32 outer_right = outer.x + outer.width, outer_bottom = outer.y + outer.height;
  return outer.x <= u32{inner.x + m} && outer_right >= u32{inner_right - m} &&
         outer.y <= u32{inner.y + m} && outer_bottom >= u32{inner_bottom - m};
}

bool strictly_inside(u32 px, u32 py, const bbox_t& b) {
  return b.x < px && px < u32{b.x + b.width} && b.y < py && py < u32{b.y + b.height};
}

bool reference_duplicate(const bbox_t& a, const bbox_t& k) {
  if (a.class_id == k.class_id) return false;
  if (inside(k, a, 0)) return true;
  if (inside(a, k, 0)) return true;
  if (inside(k, a, margin(k))) return true;
  if (inside(a, k, margin(a))) return true;
  u32 px = 0, py = 0;
  if (a.class_id == 0) {
    lower_middle(a, px, py);
    return strictly_inside(px, py, k);
  }
  if (k.class_id == 0) {
    lower_middle(k, px, py);
    return strictly_inside(px, py, a);
  }
  return false;
}

bool same(const bbox_t& a, const bbox_t& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  constexpr u32 kClasses[] = {0, 1, 2, 7};
  std::vector<bbox_t> boxes;
  while (input.remaining_bytes() > 0 && boxes.size() < 64) {
    bbox_t b;
    if (input.ConsumeIntegralInRange<int>(0, 3) == 0) {
      b.x = input.ConsumeIntegral<u32>();
      b.y = input.ConsumeIntegral<u32>();
      b.width = input.ConsumeIntegral<u32>();
      b.height = input.ConsumeIntegral<u32>();
    } else {
      b.x = input.ConsumeIntegralInRange<u32>(0, 300);
      b.y = input.ConsumeIntegralInRange<u32>(0, 300);
      b.width = input.ConsumeIntegralInRange<u32>(0, 300);
      b.height = input.ConsumeIntegralInRange<u32>(0, 300);
    }
    b.class_id = input.ConsumeBool() ? kClasses[input.ConsumeIntegralInRange<int>(0, 3)]
                                     : input.ConsumeIntegral<u32>();
    b.score = input.ConsumeIntegral<std::uint8_t>() / 255.0f;
    b.track_id = static_cast<u32>(boxes.size());
    boxes.push_back(b);
  }

  for (std::size_t i = 0; i < boxes.size(); ++i) {
    for (std::size_t j = i; j < boxes.size(); ++j) {
      const bbox_t& a = boxes[i];
      const bbox_t& k = boxes[j];
      const bool forward = framelens::is_duplicate_of(a, k);
      require(forward == framelens::is_duplicate_of(k, a));
      if (a.class_id == k.class_id) require(!forward);
      require(forward == reference_duplicate(a, k));
    }
  }

  std::vector<bbox_t> expected;
  for (const bbox_t& candidate : boxes) {
    bool dropped = false;
    for (const bbox_t& kept : expected) dropped = dropped || reference_duplicate(candidate, kept);
    if (!dropped) expected.push_back(candidate);
  }
  const std::vector<bbox_t> survivors = framelens::suppress_duplicates(boxes);
  require(survivors.size() == expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) require(same(survivors[i], expected[i]));
  return 0;
}
