// The pure conversion from parking detections to host records, on chosen boxes.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "parking/parking_records.h"
#include "testkit/scripted_backends.h"

namespace framelens {
namespace {

using testing::make_boxf;

constexpr ParkingRecord kGuard{-7, -7, -7, -7, -7};

bool same(const ParkingRecord& a, const ParkingRecord& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.kind == b.kind;
}

TEST(ParkingRecordsTest, KindOfEveryCocoLabel) {
  for (unsigned int label = 0; label < 80; ++label) {
    const bool vehicle = label == 2 || label == 5 || label == 7;
    EXPECT_EQ(parking_kind_of_label(label), vehicle ? 0 : 3) << "label " << label;
  }
  EXPECT_EQ(parking_kind_of_label(80), 3);
  EXPECT_EQ(parking_kind_of_label(std::numeric_limits<unsigned int>::max()), 3);
}

TEST(ParkingRecordsTest, EdgesTruncatedOneByOne) {
  ParkingRecord record = kGuard;
  ASSERT_TRUE(make_parking_record(make_boxf(10.7f, 20.9f, 70.2f, 80.95f, 2), record));
  EXPECT_EQ(record.x, 10);
  EXPECT_EQ(record.y, 20);
  EXPECT_EQ(record.width, 59);   // 59.5 truncated, not 70 - 10
  EXPECT_EQ(record.height, 60);  // 60.05 truncated
  EXPECT_EQ(record.kind, 0);
}

TEST(ParkingRecordsTest, NegativeEdgesTruncateTowardZero) {
  ParkingRecord record = kGuard;
  ASSERT_TRUE(make_parking_record(make_boxf(-3.7f, -0.5f, 60.0f, 70.0f, 0), record));
  EXPECT_EQ(record.x, -3);
  EXPECT_EQ(record.y, 0);
  EXPECT_EQ(record.width, 63);  // 63.7 truncated
  EXPECT_EQ(record.height, 70);
  EXPECT_EQ(record.kind, 3);
}

TEST(ParkingRecordsTest, SizeLimitIsFiftyWholePixels) {
  const float just_below_51 = std::nextafter(51.0f, 0.0f);
  struct Case {
    float width;
    float height;
    bool kept;
  };
  const Case cases[] = {
      {50.0f, 50.0f, true},
      {just_below_51, just_below_51, true},
      {49.99f, 50.0f, false},
      {50.0f, 49.99f, false},
      {std::nextafter(50.0f, 0.0f), 60.0f, false},
      {0.0f, 0.0f, false},
      {-60.0f, 60.0f, false},
      {1000.0f, 49.0f, false},
  };
  for (const Case& c : cases) {
    ParkingRecord record = kGuard;
    // Edges at 0, so that the differences are the widths exactly.
    const bool kept = make_parking_record(make_boxf(0, 0, c.width, c.height, 7), record);
    EXPECT_EQ(kept, c.kept) << c.width << " x " << c.height;
    if (!kept) {
      EXPECT_TRUE(same(record, kGuard)) << "record written for a skipped detection";
    } else {
      EXPECT_EQ(record.width, static_cast<int>(c.width));
      EXPECT_EQ(record.height, static_cast<int>(c.height));
    }
  }
}

TEST(ParkingRecordsTest, InvalidDetectionSkipped) {
  ParkingRecord record = kGuard;
  EXPECT_FALSE(make_parking_record(make_boxf(0, 0, 100, 100, 2, 0.9f, false), record));
  EXPECT_TRUE(same(record, kGuard));
}

TEST(ParkingRecordsTest, ValuesWithoutAnIntegerAreSkipped) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float max = std::numeric_limits<float>::max();
  const Boxf cases[] = {
      make_boxf(nan, 0, 100, 100, 2),
      make_boxf(0, nan, 100, 100, 2),
      make_boxf(0, 0, nan, 100, 2),
      make_boxf(0, 0, 100, nan, 2),
      make_boxf(0, 0, inf, 100, 2),
      make_boxf(0, 0, 100, inf, 2),
      make_boxf(-inf, 0, 100, 100, 2),
      make_boxf(0, -inf, 100, 100, 2),
      make_boxf(inf, 0, inf, 100, 2),
      make_boxf(-max, 0, max, 100, 2),
      make_boxf(0, 0, 3e9f, 100, 2),
      make_boxf(0, 0, 2147483648.0f, 100, 2),
      make_boxf(3e9f, 0, 3e9f + 1024, 100, 2),
      make_boxf(0, -3e9f, 100, -3e9f + 1024, 2),
  };
  for (const Boxf& box : cases) {
    ParkingRecord record = kGuard;
    EXPECT_FALSE(make_parking_record(box, record))
        << box.x1 << " " << box.y1 << " " << box.x2 << " " << box.y2;
    EXPECT_TRUE(same(record, kGuard));
  }
}

TEST(ParkingRecordsTest, LargestValuesThatFitAreKept) {
  // -2^31 fits; 2147483520 is the largest float below 2^31.
  ParkingRecord record = kGuard;
  ASSERT_TRUE(make_parking_record(make_boxf(-2147483648.0f, 0, -128.0f, 2147483520.0f, 5), record));
  EXPECT_EQ(record.x, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(record.y, 0);
  EXPECT_EQ(record.width, 2147483520);
  EXPECT_EQ(record.height, 2147483520);
  EXPECT_EQ(record.kind, 0);
}

TEST(ParkingRecordsTest, WritesInOrderThroughThePointers) {
  // The pointers need not point to consecutive records.
  ParkingRecord storage[12];
  for (ParkingRecord& r : storage) r = kGuard;
  ParkingRecord* records[10];
  for (int j = 0; j < 10; ++j) records[j] = &storage[11 - j];
  const std::vector<Boxf> detections{make_boxf(0, 0, 10, 10, 2), make_boxf(1, 2, 61, 72, 5),
                                     make_boxf(0, 0, 100, 100, 0, 0.9f, false),
                                     make_boxf(3, 4, 103, 204, 9)};
  ASSERT_EQ(write_parking_records(detections, records), 2);
  EXPECT_TRUE(same(*records[0], ParkingRecord{1, 2, 60, 70, 0}));
  EXPECT_TRUE(same(*records[1], ParkingRecord{3, 4, 100, 200, 3}));
  for (int j = 0; j < 10; ++j) EXPECT_TRUE(same(storage[j], kGuard)) << j;
  EXPECT_EQ(write_parking_records(nullptr, 0, records), 0);
}

TEST(ParkingRecordsTest, StopsAtTenAndLooksNoFurther) {
  std::vector<Boxf> detections;
  for (int i = 0; i < 15; ++i) detections.push_back(make_boxf(float(i), 0, float(i) + 50, 50, 2));
  ParkingRecord storage[11];
  for (ParkingRecord& r : storage) r = kGuard;
  ParkingRecord* records[11];
  for (int j = 0; j < 11; ++j) records[j] = &storage[j];
  ASSERT_EQ(write_parking_records(detections, records), 10);
  for (int j = 0; j < 10; ++j) EXPECT_EQ(storage[j].x, j);
  EXPECT_TRUE(same(storage[10], kGuard));
}

}  // namespace
}  // namespace framelens
