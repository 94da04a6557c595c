#include "detect/overlap.h"

#include <cstdint>

namespace framelens {

namespace {

using u32 = std::uint32_t;

u32 right(const bbox_t& b) {
  return u32{b.x} + u32{b.width};
}
u32 bottom(const bbox_t& b) {
  return u32{b.y} + u32{b.height};
}

// 15 % of the width, formed in double precision and truncated toward zero. Always below the
// width, so it fits in 32 bits.
u32 margin(const bbox_t& b) {
  return static_cast<u32>(0.15 * static_cast<double>(b.width));
}

// True when inner shrunk by m on all four sides lies inside outer (m = 0: plainly inside,
// shared edges included).
bool inside(const bbox_t& inner, const bbox_t& outer, u32 m) {
  return outer.x <= u32{inner.x} + m && right(outer) >= right(inner) - m &&
         outer.y <= u32{inner.y} + m && bottom(outer) >= bottom(inner) - m;
}

// The lower middle of a box: its horizontal middle at about 70 % of its height from the top,
// where a person's body is, rather than the head that may stick out of a vehicle's box.
struct Point {
  u32 x;
  u32 y;
};

Point lower_middle(const bbox_t& b) {
  const u32 half_height_row = u32{b.y} + u32{b.height} / 2u;
  const double y = static_cast<double>(half_height_row) + 0.2 * static_cast<double>(b.height);
  // Truncation toward zero; beyond 32 bits the value wraps like the sums above (the double is
  // below 2^33, so the 64-bit step is exact).
  return Point{u32{b.x} + u32{b.width} / 2u, static_cast<u32>(static_cast<std::int64_t>(y))};
}

bool strictly_inside(Point p, const bbox_t& b) {
  return b.x < p.x && p.x < right(b) && b.y < p.y && p.y < bottom(b);
}

}  // namespace

bool is_duplicate_of(bbox_t candidate, bbox_t kept) {
  const bbox_t& a = candidate;
  const bbox_t& k = kept;
  if (a.class_id == k.class_id) return false;
  if (inside(k, a, 0u)) return true;
  if (inside(a, k, 0u)) return true;
  if (inside(k, a, margin(k))) return true;
  if (inside(a, k, margin(a))) return true;
  if (a.class_id == 0u) return strictly_inside(lower_middle(a), k);
  if (k.class_id == 0u) return strictly_inside(lower_middle(k), a);
  return false;
}

std::vector<bbox_t> suppress_duplicates(const std::vector<bbox_t>& detections) {
  std::vector<bbox_t> survivors;
  survivors.reserve(detections.size());
  for (const bbox_t& candidate : detections) {
    bool duplicate = false;
    for (const bbox_t& kept : survivors) {
      if (is_duplicate_of(candidate, kept)) {
        duplicate = true;
        break;
      }
    }
    if (!duplicate) survivors.push_back(candidate);
  }
  return survivors;
}

}  // namespace framelens
