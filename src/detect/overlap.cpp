#include "detect/overlap.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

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
  m.margin = (0.15 * static_cast<double>(b.width));
  m.class_id = b.class_id;
  m.middle_x = 0;
  m.middle_y = 0;
  if (b.class_id == 0u) {
    m.middle_x = u32{b.x} + u32{b.width} / 2u;
    const u32 half_height_row = u32{b.y} + u32{b.height} / 2u;
    const double row = static_cast<double>(half_height_row) + 0.2 * static_cast<double>(b.height);
    // Truncated toward zero; a row beyond 32 bits wraps like the sums (the double is below
    // 2^33, so the 64-bit step is exact).
    m.middle_y = (static_cast<std::int64_t>(row));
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

// The survivors filed in one cell, field by field and padded to whole blocks, so that a candidate
// is compared with a block of them at once: the compiler turns the comparisons of a block into
// vector instructions. The rules are those of may_touch and duplicate, in the same unsigned
// 32-bit arithmetic, every one worked out and combined without a branch.
class Cell {
 public:
  static constexpr std::size_t kBlock = 4;

  std::size_t size() const { return size_; }

  void push(const Measured& m) {
    if (size_ % kBlock == 0) add_block();
    const u32 values[kFields] = {m.x,      m.y,        m.right,    m.bottom,
                                 m.margin, m.class_id, m.middle_x, m.middle_y};
    u32* block = &data_[size_ / kBlock * kBlockWords];
    for (std::size_t f = 0; f < kFields; ++f) block[f * kBlock + size_ % kBlock] = values[f];
    ++size_;
  }

  // Index of a survivor in the cell that the candidate duplicates, or size() when none does.
  std::size_t find_duplicate_of(const Measured& m) const {
    const u32 ax = m.x, ay = m.y, ar = m.right, ab = m.bottom, am = m.margin, ac = m.class_id;
    const u32 amx = m.middle_x, amy = m.middle_y;
    const u32 a_person = m.class_id == 0u ? 1u : 0u;
    for (std::size_t i = 0; i < size_; i += kBlock) {
      const u32* block = &data_[i / kBlock * kBlockWords];
      const u32* x = block + kX * kBlock;
      const u32* y = block + kY * kBlock;
      const u32* r = block + kRight * kBlock;
      const u32* b = block + kBottom * kBlock;
      const u32* k_margin = block + kMargin * kBlock;
      const u32* c = block + kClass * kBlock;
      const u32* mx = block + kMiddleX * kBlock;
      const u32* my = block + kMiddleY * kBlock;
      u32 hit[kBlock];
      u32 any = 0;
      for (std::size_t n = 0; n < kBlock; ++n) {
        const u32 km = k_margin[n];
        const u32 spread = am + km;
        const u32 touch = (ax <= r[n]) & (x[n] <= ar) & (ay <= b[n] + spread) &
                          (y[n] <= ab + spread) & (ac != c[n]);
        const u32 k_in_a = (ax <= x[n]) & (ar >= r[n]) & (ay <= y[n]) & (ab >= b[n]);
        const u32 a_in_k = (x[n] <= ax) & (r[n] >= ar) & (y[n] <= ay) & (b[n] >= ab);
        const u32 k_nearly_in_a =
            (ax <= x[n] + km) & (ar >= r[n] - km) & (ay <= y[n] + km) & (ab >= b[n] - km);
        const u32 a_nearly_in_k =
            (x[n] <= ax + am) & (r[n] >= ar - am) & (y[n] <= ay + am) & (b[n] >= ab - am);
        const u32 a_middle_in_k =
            a_person & (x[n] < amx) & (amx < r[n]) & (y[n] < amy) & (amy < b[n]);
        const u32 k_middle_in_a =
            (c[n] == 0u) & (ax < mx[n]) & (mx[n] < ar) & (ay < my[n]) & (my[n] < ab);
        hit[n] = touch &
                 (k_in_a | a_in_k | k_nearly_in_a | a_nearly_in_k | a_middle_in_k | k_middle_in_a);
        any |= hit[n];
      }
      if (any != 0) {
        for (std::size_t n = 0; n < kBlock; ++n) {
          if (hit[n] != 0) return i + n;
        }
      }
    }
    return size_;
  }

  // Moves survivor i to the front, where the next candidates meet it first.
  void to_front(std::size_t i) {
    u32* block = &data_[i / kBlock * kBlockWords];
    for (std::size_t f = 0; f < kFields; ++f) {
      std::swap(block[f * kBlock + i % kBlock], data_[f * kBlock]);
    }
  }

 private:
  enum Field : std::size_t {
    kX,
    kY,
    kRight,
    kBottom,
    kMargin,
    kClass,
    kMiddleX,
    kMiddleY,
    kFields
  };
  static constexpr std::size_t kBlockWords = kFields * kBlock;

  // A block of kBlock survivors, field after field; the places not yet filled hold an x-span
  // from the far right back to 0, which no small box's x-span meets, so no candidate
  // duplicates them.
  void add_block() {
    const std::size_t start = data_.size();
    data_.resize(start + kBlockWords, 0u);
    for (std::size_t n = 0; n < kBlock; ++n) {
      data_[start + kX * kBlock + n] = std::numeric_limits<u32>::max();
    }
  }

  std::size_t size_ = 0;
  std::vector<u32> data_;
};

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
    const std::int64_t most_cells = static_cast<std::int64_t>(sides.size()) / 2 + 64;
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
    for (const Measured& k : huge_) {
      if (duplicate(a, k)) return true;
    }
    const std::size_t found_wide = wide_.find_duplicate_of(a);
    if (found_wide < wide_.size()) {
      wide_.to_front(found_wide);
      return true;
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
        Cell& cell = cells_[index(gx, gy)];
        const std::size_t found = cell.find_duplicate_of(a);
        if (found < cell.size()) {
          // A survivor that drops one candidate is likely to drop the next ones near it (a
          // large box over a crowd): it moves to the front of the cell to be met first.
          cell.to_front(found);
          return true;
        }
      }
    }
    return false;
  }

  // Files a survivor just kept.
  void file(const Measured& k) {
    const Reach span = k.small ? cells(reach(k)) : Reach{};
    if (!k.small) {
      huge_.push_back(k);
      return;
    }
    if (count(span) > kMostCellsPerBox) {
      wide_.push(k);
      return;
    }
    ++filed_;
    for (std::int64_t gy = span.top; gy <= span.bottom; ++gy) {
      for (std::int64_t gx = span.left; gx <= span.right; ++gx) cells_[index(gx, gy)].push(k);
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
  std::vector<Cell> cells_;
  // Compared with every candidate: the survivors whose sums may wrap, and those whose reach
  // covers many cells.
  std::vector<Measured> huge_;
  Cell wide_;
  std::int64_t filed_ = 0;  // survivors in the cells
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
