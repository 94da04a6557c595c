// YOLOv6 decoding on hand-made rows, the three suppression kinds and the mapping back.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "components/yolov6/yolov6_decode.h"

namespace framelens {
namespace {

constexpr int kColumns = 85;

// One output row: centre, size, objectness and one class score (the others given `rest`).
std::vector<float> row(float cx, float cy, float w, float h, float obj, int cls, float score,
                       float rest = 0.0f) {
  std::vector<float> r(kColumns, rest);
  r[0] = cx, r[1] = cy, r[2] = w, r[3] = h, r[4] = obj;
  r[5 + cls] = score;
  return r;
}

std::vector<float> rows_of(const std::vector<std::vector<float>>& rows) {
  std::vector<float> data;
  for (const auto& r : rows) data.insert(data.end(), r.begin(), r.end());
  return data;
}

std::vector<Yolov6Detection> decode(const std::vector<std::vector<float>>& rows, float threshold) {
  const std::vector<float> data = rows_of(rows);
  std::vector<Yolov6Detection> out;
  decode_yolov6_rows(data.data(), static_cast<int>(rows.size()), kColumns, threshold, out);
  return out;
}

Yolov6Detection detection(float x1, float y1, float x2, float y2, float score, unsigned int label) {
  Yolov6Detection d;
  d.x1 = x1, d.y1 = y1, d.x2 = x2, d.y2 = y2, d.score = score, d.label = label;
  return d;
}

TEST(Yolov6DecodeTest, ScoreIsObjectnessTimesTheBestClass) {
  const std::vector<Yolov6Detection> out = decode(
      {
          row(100, 50, 40, 20, 0.9f, 2, 0.8f, 0.1f),  // car: 0.72
          row(10, 10, 4, 4, 0.9f, 0, 0.5f),           // 0.45: below
          row(200, 200, 10, 30, 1.0f, 79, 0.51f),     // the last class, objectness 1 (YOLOv6 v3)
          row(300, 300, 10, 10, 0.5f, 7, 1.0f),       // exactly at the threshold: dropped
      },
      0.5f);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0].x1, 80);
  EXPECT_FLOAT_EQ(out[0].y1, 40);
  EXPECT_FLOAT_EQ(out[0].x2, 120);
  EXPECT_FLOAT_EQ(out[0].y2, 60);
  EXPECT_FLOAT_EQ(out[0].score, 0.72f);
  EXPECT_EQ(out[0].label, 2u);
  EXPECT_EQ(out[1].label, 79u);
  EXPECT_FLOAT_EQ(out[1].score, 0.51f);
  EXPECT_FLOAT_EQ(out[1].y1, 185);
  // A tie between classes takes the first.
  std::vector<float> tie = row(0, 0, 2, 2, 1.0f, 3, 0.9f);
  tie[5 + 1] = 0.9f;
  EXPECT_EQ(decode({tie}, 0.5f).at(0).label, 1u);
  // Not-a-number scores are never kept.
  EXPECT_TRUE(decode({row(5, 5, 2, 2, std::nanf(""), 1, 0.9f)}, 0.5f).empty());
}

// The decoding as it was first written: every row searched for its first best class.
std::vector<Yolov6Detection> decode_every_row(const float* data, int rows, int columns,
                                              float threshold) {
  std::vector<Yolov6Detection> out;
  for (int r = 0; r < rows; ++r) {
    const float* row = data + static_cast<std::size_t>(r) * columns;
    const float* best = std::max_element(row + 5, row + columns);
    const float score = row[4] * *best;
    if (!(score > threshold)) continue;
    out.push_back(detection(row[0] - row[2] * 0.5f, row[1] - row[3] * 0.5f, row[0] + row[2] * 0.5f,
                            row[1] + row[3] * 0.5f, score,
                            static_cast<unsigned int>(best - row - 5)));
  }
  return out;
}

TEST(Yolov6DecodeTest, KeepsWhatASearchOfEveryRowKeeps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Scores drawn from values that make ties, signs, zeros of both signs, NaNs and infinities.
  const float values[] = {0.0f, -0.0f, 0.3f, 0.6f, 0.9f, 1.0f, 1.5f, -0.7f, nan, inf, -inf, 0.9f};
  std::mt19937 rng(5);
  for (const int columns : {6, 7, 12, 13, 85}) {
    const int rows = 400;
    std::vector<float> data(static_cast<std::size_t>(rows) * columns);
    for (float& v : data) {
      v = rng() % 3 == 0 ? values[rng() % std::size(values)]
                         : std::uniform_real_distribution<float>(-0.2f, 1.0f)(rng);
    }
    for (const float threshold : {0.5f, 0.0f, -0.5f}) {
      std::vector<Yolov6Detection> out;
      decode_yolov6_rows(data.data(), rows, columns, threshold, out);
      const std::vector<Yolov6Detection> expected =
          decode_every_row(data.data(), rows, columns, threshold);
      ASSERT_EQ(out.size(), expected.size()) << columns << " columns, threshold " << threshold;
      for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].label, expected[i].label);
        EXPECT_EQ(std::memcmp(&out[i], &expected[i], sizeof(Yolov6Detection)), 0) << i;
      }
    }
  }
}

TEST(Yolov6DecodeTest, LargestClassScorePassesNaNsOver) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> scores;
    float largest;
  };
  const Case cases[] = {
      {{0.1f}, 0.1f},
      {{nan, 0.2f, 0.1f}, 0.2f},
      {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.95f, nan, 0.2f}, 0.95f},
      {{-3.0f, -2.0f, -5.0f}, -2.0f},
      {{nan, nan}, -inf},
      {{-inf, inf, 0.0f}, inf},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(largest_class_score(c.scores.data(), static_cast<int>(c.scores.size())), c.largest);
  }
}

TEST(Yolov6DecodeTest, RowsShapeAcceptsOnlyBoxesWithClasses) {
  int rows = 0, columns = 0;
  EXPECT_TRUE(yolov6_rows_shape({1, 8400, 85}, rows, columns));
  EXPECT_EQ(rows, 8400);
  EXPECT_EQ(columns, 85);
  EXPECT_TRUE(yolov6_rows_shape({2125, 85}, rows, columns));
  EXPECT_EQ(rows, 2125);
  EXPECT_TRUE(yolov6_rows_shape({1, 100, 6}, rows, columns));  // one class
  EXPECT_FALSE(yolov6_rows_shape({1, 100, 5}, rows, columns));
  EXPECT_FALSE(yolov6_rows_shape({2, 100, 85}, rows, columns));
  EXPECT_FALSE(yolov6_rows_shape({1, 3, 416, 416}, rows, columns));
  EXPECT_FALSE(yolov6_rows_shape({1, 0, 85}, rows, columns));
  EXPECT_FALSE(yolov6_rows_shape({8400}, rows, columns));
}

TEST(Yolov6DecodeTest, KindTwoKeepsOverlappingBoxesOfDifferentClasses) {
  // A car and a person on the same spot, and a second, weaker car on it too.
  const std::vector<Yolov6Detection> in{detection(100, 100, 200, 200, 0.8f, 2),
                                        detection(105, 100, 205, 200, 0.7f, 0),
                                        detection(102, 102, 202, 202, 0.6f, 2)};
  const std::vector<Yolov6Detection> by_class = suppress_yolov6(in, 0.45f, 100, kYolov6ClassNms);
  ASSERT_EQ(by_class.size(), 2u);
  EXPECT_EQ(by_class[0].label, 2u);
  EXPECT_EQ(by_class[1].label, 0u);
  // Kind 0 lets the car suppress the person as well.
  const std::vector<Yolov6Detection> hard = suppress_yolov6(in, 0.45f, 100, kYolov6HardNms);
  ASSERT_EQ(hard.size(), 1u);
  EXPECT_EQ(hard[0].label, 2u);
  EXPECT_FLOAT_EQ(hard[0].x1, 100);
}

TEST(Yolov6DecodeTest, KindOneBlendsTheGroupIntoItsBestBox) {
  const std::vector<Yolov6Detection> in{detection(100, 100, 200, 200, 0.6f, 2),
                                        detection(110, 110, 210, 210, 0.9f, 7),
                                        detection(400, 400, 450, 450, 0.5f, 0)};
  const std::vector<Yolov6Detection> out = suppress_yolov6(in, 0.45f, 100, kYolov6BlendNms);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].label, 7u);
  EXPECT_FLOAT_EQ(out[0].score, 0.9f);
  EXPECT_FLOAT_EQ(out[0].x1, (0.6f * 100 + 0.9f * 110) / 1.5f);
  EXPECT_FLOAT_EQ(out[0].y2, (0.6f * 200 + 0.9f * 210) / 1.5f);
  EXPECT_EQ(out[1].label, 0u);
  EXPECT_FLOAT_EQ(out[1].x1, 400);
}

// Blending at its limits: a box that absorbs nothing keeps its edges to the bit, so one on the
// frame's edge stays inside the frame, and an infinite score from a damaged model leaves the
// box's own edges rather than edges that are not a number.
TEST(Yolov6DecodeTest, ALoneBoxKeepsItsEdgesExactly) {
  // A box reaching the right and bottom edges of a 1614x685 frame.
  const Yolov6Detection lone = detection(633.75f, 427.045f, 1614.0f, 685.0f, 0.761707f, 2);
  const std::vector<Yolov6Detection> out = suppress_yolov6({lone}, 0.45f, 100, kYolov6BlendNms);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].x1, lone.x1);
  EXPECT_EQ(out[0].y1, lone.y1);
  EXPECT_EQ(out[0].x2, 1614.0f);
  EXPECT_EQ(out[0].y2, 685.0f);
  // Likewise for many scores and edges: none moves by a rounding.
  for (int i = 1; i < 2000; ++i) {
    const float score = 0.5f + static_cast<float>(i) / 4001.0f;
    const float edge = 16.0f + static_cast<float>(i) * 1.37f;
    const std::vector<Yolov6Detection> one =
        suppress_yolov6({detection(1.0f, 2.0f, edge, edge, score, 0)}, 0.45f, 100, kYolov6BlendNms);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(one[0].x2, edge) << score;
  }
}

TEST(Yolov6DecodeTest, AnInfiniteScoreKeepsTheBoxesOwnEdges) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Yolov6Detection> in{detection(0, 0, 207.9f, 3790, inf, 1),
                                        detection(5, 0, 210, 3790, 0.9f, 1)};
  const std::vector<Yolov6Detection> out = suppress_yolov6(in, 0.45f, 100, kYolov6BlendNms);
  ASSERT_EQ(out.size(), 1u);  // the second is absorbed
  EXPECT_EQ(out[0].score, inf);
  EXPECT_EQ(out[0].x1, 0.0f);
  EXPECT_EQ(out[0].y1, 0.0f);
  EXPECT_EQ(out[0].x2, 207.9f);
  EXPECT_EQ(out[0].y2, 3790.0f);
}

TEST(Yolov6DecodeTest, OrderIsByScoreAndTopkLimits) {
  std::vector<Yolov6Detection> in;
  for (int i = 0; i < 10; ++i) {
    in.push_back(detection(i * 100.0f, 0, i * 100.0f + 50, 50, 0.1f * (i % 5) + 0.05f * i, 2));
  }
  for (const unsigned int kind : {0u, 1u, 2u}) {
    const std::vector<Yolov6Detection> all = suppress_yolov6(in, 0.45f, 100, kind);
    ASSERT_EQ(all.size(), 10u);
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].score, all[i].score);
    const std::vector<Yolov6Detection> three = suppress_yolov6(in, 0.45f, 3, kind);
    ASSERT_EQ(three.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(three[i].score, all[i].score);
    EXPECT_TRUE(suppress_yolov6(in, 0.45f, 0, kind).empty());
  }
  EXPECT_THROW(suppress_yolov6(in, 0.45f, 100, 3), std::invalid_argument);
}

TEST(Yolov6DecodeTest, MapsBackClampsAndDropsBoxesInThePadding) {
  // 768x576 into 416x416: scale 416/768, content 416x312 from y = 52.
  const LetterboxGeometry g = letterbox_geometry({768, 576}, {416, 416}, true);
  ASSERT_EQ(g.offset, cv::Point(0, 52));
  const float s = 768.0f / 416.0f;
  std::vector<Yolov6Detection> d{detection(104, 104, 208, 156, 0.9f, 16),
                                 detection(-10, 40, 30, 80, 0.8f, 2),    // past the top-left
                                 detection(100, 10, 200, 50, 0.7f, 1)};  // in the padding
  yolov6_to_frame(d, g);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_NEAR(d[0].x1, 104 * s, 1e-3);
  EXPECT_NEAR(d[0].y1, (104 - 52) * s, 1e-3);
  EXPECT_NEAR(d[0].x2, 208 * s, 1e-3);
  EXPECT_NEAR(d[0].y2, (156 - 52) * s, 1e-3);
  EXPECT_EQ(d[1].x1, 0);
  EXPECT_EQ(d[1].y1, 0);
  EXPECT_NEAR(d[1].x2, 30 * s, 1e-3);
  EXPECT_NEAR(d[1].y2, 28 * s, 1e-3);

  std::vector<Boxf> records(1);
  append_yolov6_records(d, records);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_FALSE(records[0].valid);
  EXPECT_TRUE(records[1].valid);
  EXPECT_EQ(records[1].label, 16u);
  EXPECT_FLOAT_EQ(records[1].score, 0.9f);
  EXPECT_EQ(records[1].label_text, nullptr);
  EXPECT_EQ(records[2].label, 2u);
}

}  // namespace
}  // namespace framelens
