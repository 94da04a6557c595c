#include "detect/overlap.h"

#include <cstdint>

namespace framelens {

namespace {

using u32 = std::uint32_t;

// What the rules read of one box, worked out once per box: the suppression compares each box
// with many others, and everything here depends on that box alone.
struct Measured {
  u32 x;
  u32 y;
  u32 right;   // x + width, unsigned 32-bit
  u32 bottom;  // y + height, unsigned 32-bit
  u32 margin;  // 15 % of the width
  u32 class_id;
  // Lower middle (class 0 only): the horizontal middle at about 70 % of the height from the
  // top, where a person's body is rather than a head that may stick out of another box.
  u32 middle_x;
  u32 middle_y;
  bool small;  // every field below 2^30: no sum of the rules wraps, nor the widened spans
};

Measured measure(const bbox_t& b) {
  Measured m;
  m.x = b.x;
  m.y = b.y;
  m.right = u32{b.x} + u32{b.width};
  m.bottom = u32{b.y} + u32{b.height};
  // Formed in double precision and truncated toward zero; always below the width, so it fits.
  m.margin = static_cast<u32>(0.15 * static_cast<double>(b.width));
  m.class_id = b.class_id;
  m.middle_x = 0;
  m.middle_y = 0;
  if (b.class_id == 0u) {
    m.middle_x = u32{b.x} + u32{b.width} / 2u;
    const u32 half_height_row = u32{b.y} + u32{b.height} / 2u;
    const double row = static_cast<double>(half_height_row) + 0.2 * static_cast<double>(b.height);
    // Truncated toward zero; a row beyond 32 bits wraps like the sums (the double is below
    // 2^33, so the 64-bit step is exact).
    m.middle_y = static_cast<u32>(static_cast<std::int64_t>(row));
  }
  m.small = u32{b.x} < 0x40000000u && u32{b.y} < 0x40000000u && u32{b.width} < 0x40000000u &&
            u32{b.height} < 0x40000000u;
  return m;
}

// For two small boxes, a necessary condition of every rule, so that most pairs of a crowded
// frame are settled by four compares: the closed x-spans meet, and the y-spans meet once widened
// by both margins. Why it holds when no sum wraps: a box nearly inside another keeps at least its
// own span less a margin (never more than the width) inside the other's x-span, and lies
// within one margin of the other's y-span (the margin comes from the width, so it may exceed
// half the height); a class-0 point lies within its own box; containment needs no margin.
bool may_touch(const Measured& a, const Measured& k) {
  const u32 spread = a.margin + k.margin;
  return (a.x <= k.right) & (k.x <= a.right) & (a.y <= k.bottom + spread) &
         (k.y <= a.bottom + spread);
}

// inner shrunk by margin on all four sides lies inside outer (margin 0: plainly inside, shared
// edges included). The four comparisons are taken together (& rather than &&): their outcomes
// are hard to predict, and four compares cost less than a mispredicted branch.
bool inside(const Measured& inner, const Measured& outer, u32 margin) {
  return (outer.x <= inner.x + margin) & (outer.right >= inner.right - margin) &
         (outer.y <= inner.y + margin) & (outer.bottom >= inner.bottom - margin);
}

// The lower middle of person strictly inside other.
bool middle_inside(const Measured& person, const Measured& other) {
  return (other.x < person.middle_x) & (person.middle_x < other.right) &
         (other.y < person.middle_y) & (person.middle_y < other.bottom);
}

bool duplicate(const Measured& a, const Measured& k) {
  if (a.class_id == k.class_id) return false;
  if (inside(k, a, 0u)) return true;
  if (inside(a, k, 0u)) return true;
  if (inside(k, a, k.margin)) return true;
  if (inside(a, k, a.margin)) return true;
  if (a.class_id == 0u) return middle_inside(a, k);
  if (k.class_id == 0u) return middle_inside(k, a);
  return false;
}

}  // namespace

bool is_duplicate_of(bbox_t candidate, bbox_t kept) {
  return duplicate(measure(candidate), measure(kept));
}

std::vector<bbox_t> suppress_duplicates(const std::vector<bbox_t>& detections) {
  std::vector<bbox_t> survivors;
  std::vector<Measured> measured;  // of the survivors, in step
  survivors.reserve(detections.size());
  measured.reserve(detections.size());
  for (const bbox_t& candidate : detections) {
    const Measured a = measure(candidate);
    bool dropped = false;
    for (const Measured& k : measured) {
      if (a.small && k.small && !may_touch(a, k)) continue;
      if (duplicate(a, k)) {
        dropped = true;
        break;
      }
    }
    if (!dropped) {
      survivors.push_back(candidate);
      measured.push_back(a);
    }
  }
  return survivors;
}

}  // namespace framelens
