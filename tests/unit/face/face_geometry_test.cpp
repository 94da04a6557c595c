// From a detected face box to an accepted, reportable crop, and the face serial: the pure
// arithmetic of face capture, case by case.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "face/face_geometry.h"
#include "testkit/scripted_backends.h"

namespace framelens {
namespace {

using testing::make_box;
using testing::make_boxf;

constexpr unsigned int W = 640;
constexpr unsigned int H = 480;

struct Rect {
  unsigned int x, y, w, h;
};

bbox_t crop(unsigned int x, unsigned int y, unsigned int w, unsigned int h) {
  return make_box(x, y, w, h, 0, 0.0f);
}

TEST(FaceGeometryTest, WideningByTable) {
  struct Case {
    const char* what;
    float x1, y1, x2, y2;
    std::optional<Rect> expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"left clamped, full widening", 10, 30, 110, 150, Rect{0, 10, 140, 170}},
      {"both clamped, full widening", 5, 0, 65, 80, Rect{0, 0, 100, 130}},
      {"edges of exactly the margin", 20, 20, 60, 70, Rect{0, 0, 80, 100}},
      {"fractions truncated", 25.75f, 40.5f, 75.25f, 100.75f, Rect{5, 20, 89, 110}},
      {"smallest box", 0, 0, 1, 1, Rect{0, 0, 41, 51}},
      {"left just under the margin", 19.99f, 300, 50, 400, Rect{0, 280, 70, 150}},
      {"far corner", 600, 450, 700, 520, Rect{580, 430, 140, 120}},
      {"x1 == x2", 50, 50, 50, 90, std::nullopt},
      {"x1 > x2", 60, 50, 50, 90, std::nullopt},
      {"y1 == y2", 50, 90, 80, 90, std::nullopt},
      {"y1 > y2", 50, 91, 80, 90, std::nullopt},
      {"negative x1", -1, 50, 80, 90, std::nullopt},
      {"negative y1", 10, -0.5f, 80, 90, std::nullopt},
      {"negative x2 and x1", -30, 50, -10, 90, std::nullopt},
      {"negative y2 and y1", 10, -50, 80, -1, std::nullopt},
      {"x1 not a number", nan, 50, 80, 90, std::nullopt},
      {"y2 not a number", 10, 50, 80, nan, std::nullopt},
      {"infinite right edge", 10, 50, inf, 90, std::nullopt},
      {"width beyond 32 bits", 0, 50, 5e9f, 90, std::nullopt},
      {"left beyond 32 bits", 5e9f, 50, 6e9f, 90, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<bbox_t> got = widen_face_box(make_boxf(c.x1, c.y1, c.x2, c.y2, 0));
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->x, c.expected->x) << c.what;
    EXPECT_EQ(got->y, c.expected->y) << c.what;
    EXPECT_EQ(got->width, c.expected->w) << c.what;
    EXPECT_EQ(got->height, c.expected->h) << c.what;
    EXPECT_EQ(got->serial, 0u) << c.what;
    EXPECT_EQ(got->track_id, 0u) << c.what;
  }
}

TEST(FaceGeometryTest, WideningIsDoneInSinglePrecision) {
  // 16777217 is not a float: the box edge itself is 16777216, and x2 - x1 + 40 in single
  // precision loses the odd unit that double precision would keep.
  const std::optional<bbox_t> got = widen_face_box(make_boxf(1.0f, 0, 16777216.0f, 10, 0));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->width, static_cast<unsigned int>((16777216.0f - 1.0f) + 40.0f));
  EXPECT_EQ(got->width, 16777256u);  // double precision would give 16777255
}

TEST(FaceGeometryTest, ShrinkingByTable) {
  struct Case {
    const char* what;
    Rect before;
    unsigned int width_after, height_after;
  };
  const Case cases[] = {
      {"W + 30 shrinks five times to W + 5", {530, 100, W + 30 - 530, 100}, W + 5 - 530, 100},
      {"W + 25 shrinks to W", {500, 100, W + 25 - 500, 100}, W - 500, 100},
      {"W + 24 shrinks to W - 1", {500, 100, W + 24 - 500, 100}, W - 1 - 500, 100},
      {"W + 4 shrinks once to W - 1", {500, 100, W + 4 - 500, 100}, W - 1 - 500, 100},
      {"W + 3 shrinks once to W - 2", {500, 100, W + 3 - 500, 100}, W - 2 - 500, 100},
      {"exactly W shrinks once", {500, 100, W - 500, 100}, W - 5 - 500, 100},
      {"W - 1 stays", {500, 100, W - 1 - 500, 100}, W - 1 - 500, 100},
      {"inside stays", {0, 0, 100, 100}, 100, 100},
      {"H + 30 shrinks six times to H", {100, 400, 100, H + 30 - 400}, 100, H - 400},
      {"H + 31 shrinks to H + 1", {100, 400, 100, H + 31 - 400}, 100, H + 1 - 400},
      {"H + 35 stays 5 past", {100, 400, 100, H + 35 - 400}, 100, H + 5 - 400},
      {"H + 3 shrinks once to H - 2", {100, 400, 100, H + 3 - 400}, 100, H - 2 - 400},
      {"exactly H shrinks once", {100, 400, 100, H - 400}, 100, H - 5 - 400},
      {"both edges", {600, 450, 140, 120}, 115, 90},
  };
  for (const Case& c : cases) {
    bbox_t box = crop(c.before.x, c.before.y, c.before.w, c.before.h);
    shrink_to_frame(box, W, H);
    EXPECT_EQ(box.x, c.before.x) << c.what;
    EXPECT_EQ(box.y, c.before.y) << c.what;
    EXPECT_EQ(box.width, c.width_after) << c.what;
    EXPECT_EQ(box.height, c.height_after) << c.what;
  }
}

TEST(FaceGeometryTest, AcceptanceByTable) {
  struct Case {
    const char* what;
    Rect r;
    int min_width, min_height;
    bool accepted;
  };
  const Case cases[] = {
      {"ordinary", {10, 10, 100, 120}, 0, 0, true},
      {"left on the right edge", {W, 10, 100, 120}, 0, 0, true},
      {"left past the right edge", {W + 1, 10, 100, 120}, 0, 0, false},
      {"top on the bottom edge", {10, H, 100, 120}, 0, 0, true},
      {"top past the bottom edge", {10, H + 1, 100, 120}, 0, 0, false},
      {"width of the frame", {0, 0, W, 120}, 0, 0, true},
      {"wider than the frame", {0, 0, W + 1, 120}, 0, 0, false},
      {"height of the frame", {0, 0, 100, H}, 0, 0, true},
      {"taller than the frame", {0, 0, 100, H + 1}, 0, 0, false},
      {"width at the minimum", {10, 10, 100, 120}, 100, 0, true},
      {"width under the minimum", {10, 10, 100, 120}, 101, 0, false},
      {"height at the minimum", {10, 10, 100, 120}, 0, 120, true},
      {"height under the minimum", {10, 10, 100, 120}, 0, 121, false},
      {"negative minimum width", {10, 10, 100, 120}, -1, 0, false},
      {"negative minimum height", {10, 10, 100, 120}, 0, -1, false},
      {"most negative minimum", {0, 0, W, H}, INT32_MIN, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accept_crop(crop(c.r.x, c.r.y, c.r.w, c.r.h), W, H, c.min_width, c.min_height),
              c.accepted)
        << c.what;
  }
}

TEST(FaceGeometryTest, AcceptedCropNeedsTheRecordsOwnValidFlag) {
  BoxfWithLandmarksType face;
  face.box = make_boxf(100, 100, 200, 220, 0, 0.9f, /*valid=*/false);
  face.valid = true;
  std::optional<bbox_t> got = accepted_face_crop(face, W, H, 0, 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->x, 80u);
  EXPECT_EQ(got->y, 80u);
  EXPECT_EQ(got->width, 140u);
  EXPECT_EQ(got->height, 170u);

  face.valid = false;
  face.box.valid = true;
  face.landmarks.valid = true;
  EXPECT_FALSE(accepted_face_crop(face, W, H, 0, 0).has_value());
}

TEST(FaceGeometryTest, AcceptedCropRunsWidenShrinkAcceptInOrder) {
  BoxfWithLandmarksType face;
  face.valid = true;
  // Widened to left 530, width 140: W + 30, shrunk to W + 5, still accepted.
  face.box = make_boxf(550, 100, 650, 200, 0);
  std::optional<bbox_t> got = accepted_face_crop(face, W, H, 0, 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->x + got->width, W + 5);
  EXPECT_EQ(got->height, 150u);
  // The minimum applies to the shrunk width (115), not the widened one (140).
  EXPECT_TRUE(accepted_face_crop(face, W, H, 115, 150).has_value());
  EXPECT_FALSE(accepted_face_crop(face, W, H, 116, 150).has_value());
  EXPECT_FALSE(accepted_face_crop(face, W, H, 0, 151).has_value());
}

TEST(FaceGeometryTest, ReportMarginByTable) {
  struct Case {
    const char* what;
    Rect r;
    bool reported;
  };
  const Case cases[] = {
      {"inside", {10, 10, 100, 100}, true},
      {"right end at W - 3", {500, 10, W - 3 - 500, 100}, true},
      {"right end at W - 2", {500, 10, W - 2 - 500, 100}, false},
      {"right end at W - 1", {500, 10, W - 1 - 500, 100}, false},
      {"right end at W + 5", {530, 10, W + 5 - 530, 100}, false},
      {"bottom end at H - 3", {10, 300, 100, H - 3 - 300}, true},
      {"bottom end at H - 2", {10, 300, 100, H - 2 - 300}, false},
      {"bottom end at H - 1", {10, 300, 100, H - 1 - 300}, false},
      {"left at W", {W, 10, 0, 10}, false},
      {"top at H", {10, H, 10, 0}, false},
      // The end wraps past 2^32 to a small number; the start test still refuses it.
      {"left far outside, end wrapped", {0xfffffff0u, 10, 0x20, 10}, false},
      {"top far outside, end wrapped", {10, 0xfffffff0u, 10, 0x20}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(within_report_margin(crop(c.r.x, c.r.y, c.r.w, c.r.h), W, H), c.reported) << c.what;
  }
}

TEST(FaceGeometryTest, SerialRunsToTenMillionThenZero) {
  EXPECT_EQ(kLastFaceSerial, 10'000'000);
  EXPECT_EQ(next_face_serial(0), 1);
  EXPECT_EQ(next_face_serial(41), 42);
  EXPECT_EQ(next_face_serial(9'999'999), 10'000'000);
  EXPECT_EQ(next_face_serial(10'000'000), 0);
  EXPECT_EQ(next_face_serial(10'000'001), 0);
  EXPECT_EQ(next_face_serial(INT32_MAX), 0);

  std::atomic<std::int32_t> counter{9'999'999};
  EXPECT_EQ(take_face_serial(counter), 9'999'999);
  EXPECT_EQ(take_face_serial(counter), 10'000'000);
  EXPECT_EQ(take_face_serial(counter), 0);
  EXPECT_EQ(counter.load(), 1);
}

TEST(FaceGeometryTest, SerialsTakenAtOnceAreDistinctAndWrapExactly) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  constexpr std::int32_t kStart = kLastFaceSerial - 20'000;
  std::atomic<std::int32_t> counter{kStart};
  std::vector<std::vector<std::int32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) taken[t].push_back(take_face_serial(counter));
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Exactly the values kStart .. kLastFaceSerial, then 0 .. the rest, each once.
  constexpr int kTotal = kThreads * kPerThread;
  constexpr int kBeforeWrap = kLastFaceSerial - kStart + 1;
  std::vector<int> seen(kTotal, 0);
  for (const auto& values : taken) {
    for (std::int32_t v : values) {
      const int index = v >= kStart ? v - kStart : kBeforeWrap + v;
      ASSERT_GE(index, 0) << v;
      ASSERT_LT(index, kTotal) << v;
      ++seen[static_cast<std::size_t>(index)];
    }
  }
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], 1) << i;
  EXPECT_EQ(counter.load(), kTotal - kBeforeWrap);
}

}  // namespace
}  // namespace framelens
