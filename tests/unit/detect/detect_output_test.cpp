// The pure steps after the suppression: class fold, track-id packing, confidence and records.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "detect/detect_output.h"
#include "framelens/framelens.h"
#include "testkit/scripted_backends.h"

namespace framelens {
namespace {

using testing::make_box;

TEST(DetectOutputTest, FoldsOnlyTrucksIntoCars) {
  std::vector<bbox_t> boxes;
  for (unsigned cls : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 8u, 79u, 7u})
    boxes.push_back(make_box(0, 0, 1, 1, cls));
  fold_truck_into_car(boxes);
  std::vector<unsigned> classes;
  for (const bbox_t& b : boxes) classes.push_back(b.class_id);
  EXPECT_EQ(classes, (std::vector<unsigned>{0, 1, 2, 3, 5, 6, 2, 8, 79, 2}));
}

TEST(DetectOutputTest, PacksClassAndTrackModulo2To32) {
  EXPECT_EQ(pack_track_id(2, 17), 200000017u);
  EXPECT_EQ(pack_track_id(0, 5), 5u);
  EXPECT_EQ(pack_track_id(42, 1), 4200000001u);
  EXPECT_EQ(pack_track_id(43, 1),
            static_cast<std::uint32_t>((43ull * kTrackIdsPerClass + 1ull) % (1ull << 32)));
  EXPECT_EQ(pack_track_id(43, 1), 5032705u);
  EXPECT_EQ(pack_track_id(79, 123),
            static_cast<std::uint32_t>((79ull * kTrackIdsPerClass + 123ull) & 0xFFFFFFFFull));
}

TEST(DetectOutputTest, ConfidenceIsTheTruncatedSinglePrecisionProduct) {
  EXPECT_EQ(confidence_per_mille(0.9996f), 999);
  EXPECT_EQ(confidence_per_mille(0.25f), 250);
  EXPECT_EQ(confidence_per_mille(0.26f), 260);  // a double product gives 259.99999...
  EXPECT_EQ(static_cast<int>(static_cast<double>(0.26f) * 1000.0), 259);
  EXPECT_EQ(confidence_per_mille(1.0f), 1000);
  EXPECT_EQ(confidence_per_mille(0.0f), 0);
  EXPECT_EQ(confidence_per_mille(0.0009f), 0);
  EXPECT_EQ(confidence_per_mille(-0.0019f), -1);  // toward zero
  EXPECT_EQ(confidence_per_mille(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(confidence_per_mille(1e30f), INT32_MAX);
  EXPECT_EQ(confidence_per_mille(-1e30f), INT32_MIN);

  // Every float score in 0..1 agrees with a float product rounded through a float variable.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> score(0.0f, 1.0f);
  int differs_in_double = 0;
  for (int i = 0; i < 200000; ++i) {
    const float s = score(rng);
    volatile float product = s * 1000.0f;
    ASSERT_EQ(confidence_per_mille(s), static_cast<int>(product)) << s;
    if (static_cast<int>(static_cast<double>(s) * 1000.0) != static_cast<int>(product)) {
      ++differs_in_double;
    }
  }
  EXPECT_GT(differs_in_double, 0);  // the sample does hold scores where the precision matters
}

TEST(DetectOutputTest, RecordCopiesTheBoxFieldsBitForBit) {
  bbox_t b = make_box(4294967295u, 123456789u, 3000000000u, 7u, 79u, 0.5f, 4000000001u);
  b.serial = 99;
  const DetectionRecord r = to_record(b);
  EXPECT_EQ(r.x, 4294967295u);
  EXPECT_EQ(r.y, 123456789u);
  EXPECT_EQ(r.width, 3000000000u);
  EXPECT_EQ(r.height, 7u);
  EXPECT_EQ(r.confidence, 500);
  EXPECT_EQ(r.class_id, 79u);
  EXPECT_EQ(r.track_id, 4000000001u);
}

TEST(DetectOutputTest, WritesAtMost551RecordsAndLeavesTheRestAlone) {
  constexpr std::size_t kMost = kDetectionRecords;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, kMost - 1, kMost, kMost + 1, kMost + 49}) {
    std::vector<bbox_t> boxes;
    for (std::size_t i = 0; i < n; ++i)
      boxes.push_back(make_box(static_cast<unsigned>(i), 1, 2, 3, 4));
    std::vector<DetectionRecord> storage(700);
    std::memset(storage.data(), 0xA5, storage.size() * sizeof(DetectionRecord));
    std::vector<DetectionRecord*> pointers;
    for (auto& r : storage) pointers.push_back(&r);

    const int written = write_records(boxes, pointers.data());
    const std::size_t expected = n < kMost ? n : kMost;
    ASSERT_EQ(written, static_cast<int>(expected)) << n;
    for (std::size_t i = 0; i < expected; ++i) ASSERT_EQ(storage[i].x, i) << n;
    for (std::size_t i = expected; i < storage.size(); ++i) {
      ASSERT_EQ(storage[i].x, 0xA5A5A5A5u) << n << " record " << i;
      ASSERT_EQ(storage[i].track_id, 0xA5A5A5A5u) << n << " record " << i;
    }
  }
}

}  // namespace
}  // namespace framelens
