#include "detect/overlap.h"

#include <algorithm>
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

// The same result as may_touch(a, k) && duplicate(a, k) for two small boxes, every rule worked
// out and the results combined without a branch: in a crowd, whether two nearby boxes touch or
// duplicate is too irregular for branch prediction, and the dozen-odd compares cost less.
bool touches_and_duplicates(const Measured& a, const Measured& k) {
  const bool rules = inside(k, a, 0u) | inside(a, k, 0u) | inside(k, a, k.margin) |
                     inside(a, k, a.margin) | ((a.class_id == 0u) & middle_inside(a, k)) |
                     ((k.class_id == 0u) & middle_inside(k, a));
  return may_touch(a, k) & (a.class_id != k.class_id) & rules;
}

// The survivors of the walk filed in a grid, so that a candidate meets only the survivors near
// it rather than all of them. Each small survivor is filed in every cell its reach covers: its
// x-span, and its y-span widened by its margin; a candidate's reach is the same with its own
// margin, and two small boxes pass may_touch exactly when their reaches (closed rectangles)
// meet, so every survivor it could duplicate shares a cell with it. Each cell holds copies of
// its survivors' measures, read in a row. A survivor whose reach covers many cells goes to a
// list that every candidate reads instead, and a box with a field of 2^30 or more (whose sums
// may wrap) is compared with everything, as in the plain walk. Which survivors a candidate is
// compared with changes nothing but the time: it is dropped when any survivor is its duplicate.
class SurvivorGrid {
 public:
  explicit SurvivorGrid(const std::vector<Measured>& boxes) {
    std::vector<std::int64_t> sides;
    for (const Measured& m : boxes) {
      if (!m.small) continue;
      const Reach r = reach(m);
      if (sides.empty()) bounds_ = r;
      bounds_ = {std::min(bounds_.left, r.left), std::min(bounds_.top, r.top),
                 std::max(bounds_.right, r.right), std::max(bounds_.bottom, r.bottom)};
      sides.push_back(std::max(r.right - r.left, r.bottom - r.top));
    }
    if (sides.empty()) return;
    // Cells about the size of the typical reach, and never more cells than a few per box.
    std::nth_element(sides.begin(), sides.begin() + static_cast<std::ptrdiff_t>(sides.size() / 2),
                     sides.end());
    cell_ = std::max<std::int64_t>(1, sides[sides.size() / 2]);
    const std::int64_t most_cells = 4 * static_cast<std::int64_t>(sides.size()) + 64;
    while (columns() > most_cells || rows() > most_cells || columns() * rows() > most_cells) {
      cell_ *= 2;
    }
    cells_.resize(static_cast<std::size_t>(columns() * rows()));
  }

  // True when the candidate duplicates one of the survivors (measured, in the order kept).
  bool finds_duplicate(const Measured& a, const std::vector<Measured>& survivors) {
    if (!a.small) {
      for (const Measured& k : survivors) {
        if (duplicate(a, k)) return true;
      }
      return false;
    }
    for (const Measured& k : everywhere_) {
      if ((!k.small || may_touch(a, k)) && duplicate(a, k)) return true;
    }
    const Reach span = cells(reach(a));
    if (count(span) > filed_) {  // more cells to read than survivors in them: read the survivors
      for (const Measured& k : survivors) {
        if (k.small && may_touch(a, k) && duplicate(a, k)) return true;
      }
      return false;
    }
    for (std::int64_t gy = span.top; gy <= span.bottom; ++gy) {
      for (std::int64_t gx = span.left; gx <= span.right; ++gx) {
        // A survivor filed in several of these cells is compared again: cheaper than keeping
        // count of the ones already seen.
        std::vector<Measured>& cell = cells_[index(gx, gy)];
        for (std::size_t i = 0; i < cell.size(); ++i) {
          if (touches_and_duplicates(a, cell[i])) {
            // A survivor that drops one candidate is likely to drop the next ones near it (a
            // large box over a crowd): it moves to the front of the cell to be met first.
            std::swap(cell[i], cell[0]);
            return true;
          }
        }
      }
    }
    return false;
  }

  // Files a survivor just kept.
  void file(const Measured& k) {
    const Reach span = k.small ? cells(reach(k)) : Reach{};
    if (!k.small || count(span) > kMostCellsPerBox) {
      everywhere_.push_back(k);
      return;
    }
    ++filed_;
    for (std::int64_t gy = span.top; gy <= span.bottom; ++gy) {
      for (std::int64_t gx = span.left; gx <= span.right; ++gx) cells_[index(gx, gy)].push_back(k);
    }
  }

 private:
  static constexpr std::int64_t kMostCellsPerBox = 16;

  // A closed rectangle in 64-bit coordinates, exact for every sum of small boxes.
  struct Reach {
    std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  };
  static Reach reach(const Measured& m) {
    return {m.x, static_cast<std::int64_t>(m.y) - m.margin, m.right,
            static_cast<std::int64_t>(m.bottom) + m.margin};
  }
  static std::int64_t count(const Reach& span) {
    return (span.right - span.left + 1) * (span.bottom - span.top + 1);
  }
  // The cells a reach covers, clamped to the grid: every filed reach lies inside the grid, so a
  // point two reaches share falls in a cell of both clamped spans.
  Reach cells(const Reach& r) const {
    const auto column = [&](std::int64_t x) {
      return std::clamp<std::int64_t>((x - bounds_.left) / cell_, 0, columns() - 1);
    };
    const auto row = [&](std::int64_t y) {
      return std::clamp<std::int64_t>((y - bounds_.top) / cell_, 0, rows() - 1);
    };
    return {column(r.left), row(r.top), column(r.right), row(r.bottom)};
  }
  std::int64_t columns() const { return (bounds_.right - bounds_.left) / cell_ + 1; }
  std::int64_t rows() const { return (bounds_.bottom - bounds_.top) / cell_ + 1; }
  std::size_t index(std::int64_t gx, std::int64_t gy) const {
    return static_cast<std::size_t>(gy * columns() + gx);
  }

  Reach bounds_;
  std::int64_t cell_ = 1;
  std::vector<std::vector<Measured>> cells_;
  std::vector<Measured> everywhere_;  // compared with every candidate
  std::int64_t filed_ = 0;            // survivors in the cells
};

// Below this many detections the plain walk is as quick as building the grid.
constexpr std::size_t kGridFrom = 48;

}  // namespace

bool is_duplicate_of(bbox_t candidate, bbox_t kept) {
  return duplicate(measure(candidate), measure(kept));
}

std::vector<bbox_t> suppress_duplicates(const std::vector<bbox_t>& detections) {
  std::vector<bbox_t> survivors;
  std::vector<Measured> measured;  // of the survivors, in step
  survivors.reserve(detections.size());
  measured.reserve(detections.size());
  if (detections.size() < kGridFrom) {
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

  std::vector<Measured> all;
  all.reserve(detections.size());
  for (const bbox_t& candidate : detections) all.push_back(measure(candidate));
  SurvivorGrid grid(all);
  for (std::size_t i = 0; i < detections.size(); ++i) {
    if (grid.finds_duplicate(all[i], measured)) continue;
    survivors.push_back(detections[i]);
    measured.push_back(all[i]);
    grid.file(all[i]);
  }
  return survivors;
}

}  // namespace framelens
