// The duplicate test: one table of worked cases (every rule, the margin arithmetic, unsigned
// sums, integer halving, strict edges of the class-0 point) and properties over random pairs.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detect/overlap.h"
#include "support/duplicate_walk.h"
#include "testkit/scripted_backends.h"

namespace framelens {
namespace {

using testing::make_box;
using testing::same_boxes;
using testing::walk_pair_by_pair;

struct Case {
  const char* what;
  bbox_t candidate;
  bbox_t kept;
  bool duplicate;
};

bbox_t box(unsigned x, unsigned y, unsigned w, unsigned h, unsigned cls) {
  return make_box(x, y, w, h, cls);
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // Rule 1: one class is never a duplicate, whatever the boxes.
      {"identical boxes of one class", box(10, 10, 50, 50, 2), box(10, 10, 50, 50, 2), false},
      {"identical class-0 boxes", box(10, 10, 50, 50, 0), box(10, 10, 50, 50, 0), false},
      {"class-0 boxes, one inside the other", box(0, 0, 100, 100, 0), box(10, 10, 20, 20, 0),
       false},
      {"same class, lower middle inside", box(180, 60, 40, 100, 0), box(100, 100, 200, 100, 0),
       false},
      // Rule 2 / 3: inside, shared edges count.
      {"identical boxes of classes 2 and 7", box(10, 10, 50, 50, 7), box(10, 10, 50, 50, 2), true},
      {"kept inside candidate", box(0, 0, 100, 100, 7), box(20, 30, 10, 10, 2), true},
      {"candidate inside kept", box(20, 30, 10, 10, 7), box(0, 0, 100, 100, 2), true},
      {"kept inside sharing the right and bottom edges", box(0, 0, 100, 100, 1),
       box(50, 50, 50, 50, 3), true},
      // Rule 4: kept shrunk by 15 % of its width lies inside the candidate.
      {"kept nearly inside, margin 15", box(110, 90, 95, 120, 7), box(100, 100, 100, 100, 2), true},
      {"moved to x 130: neither nearly inside", box(130, 90, 95, 120, 7),
       box(100, 100, 100, 100, 2), false},
      {"left edge exactly at kept x + margin", box(115, 85, 100, 130, 7),
       box(100, 100, 100, 100, 2), true},
      {"left edge one past kept x + margin", box(116, 85, 100, 130, 7), box(100, 100, 100, 100, 2),
       false},
      {"width 97: margin truncated to 14, edge at +14", box(114, 86, 100, 128, 7),
       box(100, 100, 97, 100, 2), true},
      {"width 97: margin truncated to 14, edge at +15", box(115, 86, 100, 128, 7),
       box(100, 100, 97, 100, 2), false},
      {"vertical margin is 15 % of the width, inside", box(97, 103, 26, 200, 7),
       box(100, 100, 20, 200, 2), true},
      {"vertical margin is 15 % of the width, one past", box(97, 104, 26, 200, 7),
       box(100, 100, 20, 200, 2), false},
      // Rule 5: candidate shrunk by 15 % of its width lies inside the kept box.
      {"candidate nearly inside kept", box(100, 100, 100, 100, 2), box(110, 90, 95, 120, 7), true},
      {"tall boxes 10 px apart, margin 3 both ways", box(100, 110, 20, 200, 7),
       box(100, 100, 20, 200, 2), false},
      {"same, the other way", box(100, 100, 20, 200, 2), box(100, 110, 20, 200, 7), false},
      // Unsigned 32-bit sums: a right edge that wraps past 2^32 is small.
      {"kept right edge wraps to 94", box(0, 0, 200, 200, 7), box(4294967290u, 0, 100, 100, 2),
       true},
      {"candidate right edge wraps to 94", box(4294967290u, 0, 100, 100, 2), box(0, 0, 200, 200, 7),
       true},
      // Rule 6: lower middle of a class-0 candidate strictly inside the kept box.
      {"person's lower middle (200, 130) inside", box(180, 60, 40, 100, 0),
       box(100, 100, 200, 100, 2), true},
      {"person at y 0: point (200, 70) above", box(180, 0, 40, 100, 0), box(100, 100, 200, 100, 2),
       false},
      {"point on the left edge", box(80, 60, 40, 100, 0), box(100, 100, 200, 100, 2), false},
      {"point one right of the left edge", box(81, 60, 40, 100, 0), box(100, 100, 200, 100, 2),
       true},
      {"point on the right edge", box(280, 60, 40, 100, 0), box(100, 100, 200, 100, 2), false},
      {"point one left of the right edge", box(279, 60, 40, 100, 0), box(100, 100, 200, 100, 2),
       true},
      {"point on the top edge", box(180, 30, 40, 100, 0), box(100, 100, 200, 100, 2), false},
      {"point one below the top edge", box(180, 31, 40, 100, 0), box(100, 100, 200, 100, 2), true},
      {"point on the bottom edge", box(180, 130, 40, 100, 0), box(100, 100, 200, 100, 2), false},
      {"point one above the bottom edge", box(180, 129, 40, 100, 0), box(100, 100, 200, 100, 2),
       true},
      {"odd height: y halves to 50, point row 131 above bottom 132", box(180, 60, 41, 103, 0),
       box(100, 32, 200, 100, 2), true},
      {"odd width: x halves to 21, point column 200 on the edge", box(179, 60, 43, 100, 0),
       box(200, 100, 200, 100, 2), false},
      {"odd width, one to the right: column 201", box(180, 60, 43, 100, 0),
       box(200, 100, 200, 100, 2), true},
      // Rule 7: lower middle of a class-0 kept box strictly inside the candidate.
      {"kept person's lower middle inside", box(100, 100, 200, 100, 2), box(180, 60, 40, 100, 0),
       true},
      {"kept person at y 0", box(100, 100, 200, 100, 2), box(180, 0, 40, 100, 0), false},
      {"kept person's point on the candidate's left edge", box(100, 100, 200, 100, 2),
       box(80, 60, 40, 100, 0), false},
      {"kept person's point on the candidate's right edge", box(100, 100, 200, 100, 2),
       box(280, 60, 40, 100, 0), false},
      {"kept person's point one inside the right edge", box(100, 100, 200, 100, 2),
       box(279, 60, 40, 100, 0), true},
      // Rule 8.
      {"far apart", box(0, 0, 10, 10, 2), box(500, 500, 10, 10, 7), false},
      {"overlapping, none nearly inside, no class 0", box(0, 0, 100, 100, 2),
       box(50, 50, 100, 100, 7), false},
  };
  return table;
}

TEST(OverlapRulesTest, WorkedCases) {
  for (const Case& c : cases()) {
    EXPECT_EQ(is_duplicate_of(c.candidate, c.kept), c.duplicate) << c.what;
    EXPECT_EQ(is_duplicate_of(c.kept, c.candidate), c.duplicate) << c.what << " (swapped)";
  }
}

bbox_t random_box(std::mt19937& rng, bool huge) {
  std::uniform_int_distribution<unsigned> pos(0, huge ? 0xFFFFFFFFu : 400u);
  std::uniform_int_distribution<unsigned> size(0, huge ? 0xFFFFFFFFu : 300u);
  static const unsigned kClasses[] = {0, 1, 2, 7};
  std::uniform_int_distribution<int> cls(0, 3);
  return box(pos(rng), pos(rng), size(rng), size(rng), kClasses[cls(rng)]);
}

TEST(OverlapRulesTest, SymmetricAndNeverWithinOneClass) {
  std::mt19937 rng(20240605);
  int duplicates = 0;
  int distinct = 0;
  for (int i = 0; i < 400000; ++i) {
    const bool huge = i % 4 == 3;
    const bbox_t a = random_box(rng, huge);
    bbox_t b = random_box(rng, huge);
    const bool forward = is_duplicate_of(a, b);
    ASSERT_EQ(forward, is_duplicate_of(b, a))
        << "a=(" << a.x << "," << a.y << "," << a.width << "," << a.height << " c" << a.class_id
        << ") b=(" << b.x << "," << b.y << "," << b.width << "," << b.height << " c" << b.class_id
        << ")";
    if (a.class_id != b.class_id) {
      ++distinct;
      duplicates += forward ? 1 : 0;
    }
    b.class_id = a.class_id;
    ASSERT_FALSE(is_duplicate_of(a, b));
    ASSERT_FALSE(is_duplicate_of(a, a));
  }
  // The random boxes must exercise both outcomes for the symmetry check to mean anything.
  EXPECT_GT(duplicates, distinct / 20);
  EXPECT_LT(duplicates, distinct - distinct / 20);
}

TEST(OverlapRulesTest, SuppressionKeepsTheEarliestAndComparesWithSurvivorsOnly) {
  const bbox_t a = box(0, 0, 100, 100, 2);
  const bbox_t b = box(10, 10, 80, 80, 7);  // inside a: dropped
  const bbox_t c = box(50, 50, 40, 40, 2);  // inside b only, same class as a: kept
  ASSERT_TRUE(is_duplicate_of(b, a));
  ASSERT_TRUE(is_duplicate_of(c, b));
  ASSERT_FALSE(is_duplicate_of(c, a));
  const std::vector<bbox_t> kept = suppress_duplicates({a, b, c});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].x, 0u);
  EXPECT_EQ(kept[1].x, 50u);

  // The other order: b comes first and wins over a; c is then b's duplicate.
  const std::vector<bbox_t> other = suppress_duplicates({b, a, c});
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].class_id, 7u);
  EXPECT_TRUE(suppress_duplicates({}).empty());
}

TEST(OverlapRulesTest, SuppressionAgreesWithThePairwiseTestOnRandomLists) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> length(0, 80);
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<unsigned> near_bound(0x3FFFFF00u, 0x40000100u);
  std::uniform_int_distribution<unsigned> wrapping(0x70000000u, 0xA0000000u);
  int dropped = 0;
  for (int list = 0; list < 3000; ++list) {
    std::vector<bbox_t> boxes;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) {
      const int k = kind(rng);
      bbox_t b = random_box(rng, k == 0);
      if (k == 1) b.x = near_bound(rng);  // around the bound of the quick pre-check
      if (k == 2) b.height = near_bound(rng);
      if (k == 3) b.height = b.height % 8;  // flat boxes: the width's margin exceeds the height
      if (k == 4) {                         // sums that wrap about half the time
        b.x = wrapping(rng);
        b.width = wrapping(rng);
      }
      boxes.push_back(b);
    }
    const std::vector<bbox_t> expected = walk_pair_by_pair(boxes);
    const std::vector<bbox_t> got = suppress_duplicates(boxes);
    ASSERT_EQ(got.size(), expected.size()) << "list " << list;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(std::memcmp(&got[i], &expected[i], sizeof(bbox_t)), 0) << list << " " << i;
    }
    dropped += static_cast<int>(boxes.size() - got.size());
  }
  EXPECT_GT(dropped, 1000);

  // Boxes that only touch: a zero-width box on an edge is inside (shared edges count).
  const std::vector<std::vector<bbox_t>> touching = {
      {box(100, 100, 50, 50, 2), box(150, 100, 0, 50, 7)},
      {box(100, 100, 50, 50, 2), box(100, 150, 50, 0, 7)},
      {box(150, 100, 0, 50, 7), box(100, 100, 50, 50, 2)},
      {box(100, 100, 50, 50, 2), box(100, 100, 0, 0, 7)},
      {box(100, 100, 100, 4, 2), box(110, 115, 80, 0, 7)},  // flat: margin 15 reaches below
  };
  for (const auto& list : touching) {
    EXPECT_EQ(suppress_duplicates(list).size(), 1u);
    EXPECT_EQ(walk_pair_by_pair(list).size(), 1u);
  }
}

// Crowds large enough for the spatial index: each kind of scene, offered in several orders (the
// detector's, reversed, shuffled), keeps exactly what the pair-by-pair walk keeps.
struct Crowd {
  const char* what;
  int count;
  unsigned span;      // positions in [0, span)
  unsigned smallest;  // sides in [smallest, largest]
  unsigned largest;
  int unusual;  // one box in `unusual` has a field from the far end of the 32-bit range
};

std::vector<bbox_t> crowd(const Crowd& c, std::mt19937& rng) {
  std::uniform_int_distribution<unsigned> pos(0, c.span - 1);
  std::uniform_int_distribution<unsigned> side(c.smallest, c.largest);
  std::uniform_int_distribution<unsigned> any(0, 0xFFFFFFFFu);
  std::uniform_int_distribution<int> pick(0, std::max(1, c.unusual) - 1);
  static const unsigned kClasses[] = {0, 1, 2, 7, 16};
  std::uniform_int_distribution<int> cls(0, 4);
  std::vector<bbox_t> boxes;
  for (int i = 0; i < c.count; ++i) {
    bbox_t b = make_box(pos(rng), pos(rng), side(rng), side(rng), kClasses[cls(rng)]);
    if (c.unusual > 0 && pick(rng) == 0) {
      switch (i % 4) {
        case 0:
          b.x = any(rng);
          break;
        case 1:
          b.width = any(rng);
          break;
        case 2:
          b.y = 0x3FFFFFF0u + (any(rng) & 0x1F);
          break;  // at the bound of the pre-check
        default:
          b.height = any(rng);
          break;
      }
    }
    boxes.push_back(b);
  }
  return boxes;
}

TEST(OverlapRulesTest, CrowdsKeepWhatThePairwiseWalkKeepsInEveryOrder) {
  const std::vector<Crowd> crowds = {
      {"small boxes over a frame", 2000, 1280, 4, 60, 0},
      {"mixed sizes, many drops", 1500, 1280, 2, 700, 0},
      {"separate tiny boxes, most survive", 3000, 4000, 1, 6, 0},
      {"flat and thin boxes (margins beyond the height)", 1000, 800, 0, 40, 0},
      {"a few boxes far out or wrapping", 1200, 1280, 4, 300, 25},
      {"every box at one spot", 400, 3, 0, 3, 0},
      {"just above the plain walk's length", 60, 300, 10, 200, 10},
  };
  std::mt19937 rng(22);
  for (const Crowd& c : crowds) {
    std::vector<bbox_t> boxes = crowd(c, rng);
    std::size_t dropped = 0;
    for (int order = 0; order < 4; ++order) {
      if (order == 1) std::reverse(boxes.begin(), boxes.end());
      if (order >= 2) std::shuffle(boxes.begin(), boxes.end(), rng);
      const std::vector<bbox_t> expected = walk_pair_by_pair(boxes);
      ASSERT_TRUE(same_boxes(suppress_duplicates(boxes), expected))
          << c.what << ", order " << order;
      dropped += boxes.size() - expected.size();
    }
    if (c.count > 100) {
      EXPECT_GT(dropped, 0u) << c.what << ": nothing to suppress";
    }
  }
}

}  // namespace
}  // namespace framelens
