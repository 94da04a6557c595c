// SCRFD decoding on hand-made tensors: output layouts (also with channel counts and grids near
// the largest int), a known anchor's box and landmarks, suppression, top-k and the mapping back
// to frame pixels.
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "components/scrfd/scrfd_decode.h"

namespace framelens {
namespace {

using Shapes = std::vector<std::vector<int>>;

TEST(ScrfdDecodeTest, PlansTheNchwMapsOfOurExportInAnyOrder) {
  // The order cv::dnn reports for our copy of the model.
  const Shapes shapes{{1, 8, 40, 40},  {1, 8, 20, 20},  {1, 8, 80, 80},
                      {1, 20, 40, 40}, {1, 20, 20, 20}, {1, 20, 80, 80},
                      {1, 2, 40, 40},  {1, 2, 20, 20},  {1, 2, 80, 80}};
  const std::vector<ScrfdLevel> levels = plan_scrfd_levels(shapes, {640, 640});
  ASSERT_EQ(levels.size(), 3u);
  const int strides[] = {8, 16, 32};
  const int boxes[] = {2, 0, 1};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(levels[i].stride, strides[i]);
    EXPECT_EQ(levels[i].layout, ScrfdLayout::kMaps);
    EXPECT_EQ(levels[i].anchors, 2);
    EXPECT_EQ(levels[i].height, 640 / strides[i]);
    EXPECT_EQ(levels[i].width, 640 / strides[i]);
    EXPECT_EQ(levels[i].box_output, boxes[i]);
    EXPECT_EQ(levels[i].landmark_output, boxes[i] + 3);
    EXPECT_EQ(levels[i].score_output, boxes[i] + 6);
  }
}

TEST(ScrfdDecodeTest, PlansTheRowLayoutWithOrWithoutABatchDimension) {
  const Shapes rows{{12800, 1}, {3200, 1},   {800, 1},   {12800, 4}, {3200, 4},
                    {800, 4},   {12800, 10}, {3200, 10}, {800, 10}};
  const std::vector<ScrfdLevel> levels = plan_scrfd_levels(rows, {640, 640});
  ASSERT_EQ(levels.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(levels[i].layout, ScrfdLayout::kRows);
    EXPECT_EQ(levels[i].stride, 8 << i);
    EXPECT_EQ(levels[i].anchors, 2);
    EXPECT_EQ(levels[i].score_output, i);
    EXPECT_EQ(levels[i].box_output, 3 + i);
    EXPECT_EQ(levels[i].landmark_output, 6 + i);
    EXPECT_EQ(levels[i].elements(10), rows[6 + i][0] * 10u);
  }
  // With a leading batch of one and a non-square input (cells rounded up).
  const Shapes batched{{1, 2 * 40 * 60, 1}, {1, 2 * 40 * 60, 4}, {1, 2 * 40 * 60, 10},
                       {1, 2 * 20 * 30, 1}, {1, 2 * 20 * 30, 4}, {1, 2 * 20 * 30, 10}};
  const std::vector<ScrfdLevel> odd = plan_scrfd_levels(batched, {476, 318});
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0].width, 60);
  EXPECT_EQ(odd[0].height, 40);
  EXPECT_EQ(odd[1].stride, 16);
  // One anchor per cell at five strides (the models without paired anchors).
  Shapes five;
  for (int s = 8; s <= 128; s *= 2) {
    const int n = ((640 + s - 1) / s) * ((640 + s - 1) / s);
    for (int c : {1, 4, 10}) five.push_back({n, c});
  }
  const std::vector<ScrfdLevel> single = plan_scrfd_levels(five, {640, 640});
  ASSERT_EQ(single.size(), 5u);
  EXPECT_EQ(single[4].stride, 128);
  EXPECT_EQ(single[4].anchors, 1);
}

TEST(ScrfdDecodeTest, PlansLevelsWhoseNumbersComeNearTheLargestInt) {
  // 2e8 anchors fit: 2e9 landmark channels.
  const int fitting = 200'000'000;
  const std::vector<ScrfdLevel> levels = plan_scrfd_levels(
      {{1, fitting, 1, 1}, {1, 4 * fitting, 1, 1}, {1, 10 * fitting, 1, 1}}, {8, 8});
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].anchors, fitting);
  EXPECT_EQ(levels[0].stride, 8);
  EXPECT_EQ(levels[0].landmark_output, 2);
  // An input of INT_MAX pixels a side has grids of 2^30 cells at stride 2.
  const int grid = 1 << 30;
  const std::vector<ScrfdLevel> largest = plan_scrfd_levels(
      {{1, 1, grid, grid}, {1, 4, grid, grid}, {1, 10, grid, grid}}, {INT_MAX, INT_MAX});
  ASSERT_EQ(largest.size(), 1u);
  EXPECT_EQ(largest[0].stride, 2);
  EXPECT_EQ(largest[0].height, grid);
  EXPECT_EQ(largest[0].width, grid);
}

TEST(ScrfdDecodeTest, RejectsOutputsThatDoNotFit) {
  struct Case {
    const char* what;
    Shapes shapes;
    cv::Size input = {640, 640};
  };
  const int many = 300'000'000;
  const Case cases[] = {
      {"nothing", {}},
      {"an image", {{1, 3, 640, 640}}},
      {"detector rows", {{1, 3549, 85}}},
      {"no landmarks", {{1, 2, 80, 80}, {1, 8, 80, 80}}},
      {"landmarks of the wrong size", {{1, 2, 80, 80}, {1, 8, 80, 80}, {1, 16, 80, 80}}},
      {"a grid that matches no stride", {{1, 2, 81, 80}, {1, 8, 81, 80}, {1, 20, 81, 80}}},
      {"rows of no grid", {{12801, 1}, {12801, 4}, {12801, 10}}},
      {"rows without boxes", {{12800, 1}, {12800, 10}}},
      {"anchors differ",
       {{1, 2, 80, 80},
        {1, 8, 80, 80},
        {1, 20, 80, 80},
        {1, 1, 40, 40},
        {1, 4, 40, 40},
        {1, 10, 40, 40}}},
      // 3e8 anchors would need 3e9 landmark channels, more than an int holds.
      {"landmark channels beyond an int",
       {{1, many, 1, 1}, {1, 4 * many, 1, 1}, {1, INT_MAX, 1, 1}},
       {8, 8}},
      // Rows at stride 8 of the largest input: 2^28 x 2^28 cells, which no row count matches.
      {"rows of the largest input",
       {{1 << 20, 1}, {1 << 20, 4}, {1 << 20, 10}},
       {INT_MAX, INT_MAX}},
  };
  for (const Case& c : cases) {
    try {
      plan_scrfd_levels(c.shapes, c.input);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("SCRFD outputs"), std::string::npos) << e.what();
    }
  }
}

// A level of 5 x 4 cells at stride 16 with two anchors, all scores zero.
struct HandMadeLevel {
  ScrfdLevel level;
  std::vector<float> scores, boxes, landmarks;

  explicit HandMadeLevel(ScrfdLayout layout) {
    level.stride = 16;
    level.width = 5;
    level.height = 4;
    level.anchors = 2;
    level.layout = layout;
    scores.assign(level.elements(1), 0.0f);
    boxes.assign(level.elements(4), 0.0f);
    landmarks.assign(level.elements(10), 0.0f);
  }
  float& at(std::vector<float>& data, int values, int x, int y, int a, int k) {
    const std::size_t cell = static_cast<std::size_t>(y) * level.width + x;
    if (level.layout == ScrfdLayout::kMaps) {
      return data[(static_cast<std::size_t>(a) * values + k) * level.cells() + cell];
    }
    return data[(cell * level.anchors + a) * values + k];
  }
  // One anchor with score, distances (left, top, right, bottom) and landmark offsets.
  void set(int x, int y, int a, float score, const float (&d)[4], const float (&k)[10]) {
    at(scores, 1, x, y, a, 0) = score;
    for (int i = 0; i < 4; ++i) at(boxes, 4, x, y, a, i) = d[i];
    for (int i = 0; i < 10; ++i) at(landmarks, 10, x, y, a, i) = k[i];
  }
  std::vector<ScrfdFace> decode(float threshold) const {
    std::vector<ScrfdFace> faces;
    decode_scrfd_level(level, scores.data(), boxes.data(), landmarks.data(), threshold, faces);
    return faces;
  }
};

TEST(ScrfdDecodeTest, ASingleKnownAnchorGivesItsBoxAndLandmarksInBothLayouts) {
  const float d[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  const float k[10] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.0f, 0.0f, -0.25f, 0.75f, 0.25f, 0.75f};
  for (const ScrfdLayout layout : {ScrfdLayout::kMaps, ScrfdLayout::kRows}) {
    HandMadeLevel m(layout);
    // Cell (3, 2), the second anchor: its centre is (48, 32).
    m.set(3, 2, 1, 0.9f, d, k);
    // A neighbour below the threshold, and one exactly at it: neither is kept.
    m.set(1, 1, 0, 0.59f, d, k);
    m.set(4, 3, 0, 0.6f, d, k);
    const std::vector<ScrfdFace> faces = m.decode(0.6f);
    ASSERT_EQ(faces.size(), 1u);
    const ScrfdFace& f = faces[0];
    EXPECT_FLOAT_EQ(f.score, 0.9f);
    EXPECT_FLOAT_EQ(f.x1, 48 - 16);
    EXPECT_FLOAT_EQ(f.y1, 32 - 32);
    EXPECT_FLOAT_EQ(f.x2, 48 + 48);
    EXPECT_FLOAT_EQ(f.y2, 32 + 64);
    const cv::Point2f expected[5] = {{40, 24}, {56, 24}, {48, 32}, {44, 44}, {52, 44}};
    for (int p = 0; p < 5; ++p) {
      EXPECT_FLOAT_EQ(f.points[p].x, expected[p].x) << p;
      EXPECT_FLOAT_EQ(f.points[p].y, expected[p].y) << p;
    }
  }
}

TEST(ScrfdDecodeTest, EveryAnchorOfTheGridIsReadAtItsOwnPlace) {
  // Each anchor gets a distinct score; the same decode from both layouts.
  std::vector<ScrfdFace> results[2];
  int r = 0;
  for (const ScrfdLayout layout : {ScrfdLayout::kMaps, ScrfdLayout::kRows}) {
    HandMadeLevel m(layout);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 5; ++x) {
        for (int a = 0; a < 2; ++a) {
          const float d[4] = {0.5f, 0.5f, 1.0f + a, 1.0f};
          const float k[10] = {static_cast<float>(x), static_cast<float>(y)};
          m.set(x, y, a, 0.5f + 0.01f * (y * 10 + x * 2 + a), d, k);
        }
      }
    }
    results[r] = m.decode(0.0f);
    ASSERT_EQ(results[r].size(), 40u);
    for (const ScrfdFace& f : results[r]) {
      // The first landmark's offset is the cell index, so the point lies at twice the centre.
      const float cx = f.x1 + 8, cy = f.y1 + 8;
      EXPECT_FLOAT_EQ(f.points[0].x, cx + cx);  // offset x times stride 16 = cx
      EXPECT_FLOAT_EQ(f.points[0].y, cy + cy);
      const int x = static_cast<int>(cx / 16), y = static_cast<int>(cy / 16);
      const int a = static_cast<int>(std::lround((f.x2 - cx) / 16 - 1));
      EXPECT_NEAR(f.score, 0.5f + 0.01f * (y * 10 + x * 2 + a), 1e-6);
    }
    ++r;
  }
  for (std::size_t i = 0; i < results[0].size(); ++i) {
    bool found = false;
    for (const ScrfdFace& g : results[1]) {
      found |= g.score == results[0][i].score && g.x1 == results[0][i].x1 &&
               g.x2 == results[0][i].x2 && g.y1 == results[0][i].y1;
    }
    EXPECT_TRUE(found) << i;
  }
}

// A [1, channels, height, width] map as a channels-last engine holds it: per pixel, its
// channels.
std::vector<float> channels_last(const std::vector<float>& map, int channels, std::size_t pixels) {
  std::vector<float> out(map.size());
  for (std::size_t p = 0; p < pixels; ++p) {
    for (int c = 0; c < channels; ++c) out[p * channels + c] = map[c * pixels + p];
  }
  return out;
}

TEST(ScrfdDecodeTest, MapsHeldChannelsLastDecodeAsRowsToTheSameFaces) {
  HandMadeLevel maps(ScrfdLayout::kMaps);
  cv::RNG rng(11);
  for (std::vector<float>* data : {&maps.scores, &maps.boxes, &maps.landmarks}) {
    for (float& v : *data) v = rng.uniform(-1.0f, 2.0f);
  }
  const std::vector<ScrfdFace> expected = maps.decode(0.5f);
  ASSERT_GT(expected.size(), 5u);

  ScrfdLevel rows = maps.level;
  rows.layout = ScrfdLayout::kRows;
  const int a = rows.anchors;
  const std::vector<float> scores = channels_last(maps.scores, a * 1, rows.cells());
  const std::vector<float> boxes = channels_last(maps.boxes, a * 4, rows.cells());
  const std::vector<float> landmarks = channels_last(maps.landmarks, a * 10, rows.cells());
  std::vector<ScrfdFace> faces;
  decode_scrfd_level(rows, scores.data(), boxes.data(), landmarks.data(), 0.5f, faces);
  ASSERT_EQ(faces.size(), expected.size());
  for (std::size_t i = 0; i < faces.size(); ++i) {
    EXPECT_EQ(faces[i].score, expected[i].score) << i;
    EXPECT_EQ(faces[i].x1, expected[i].x1) << i;
    EXPECT_EQ(faces[i].y1, expected[i].y1) << i;
    EXPECT_EQ(faces[i].x2, expected[i].x2) << i;
    EXPECT_EQ(faces[i].y2, expected[i].y2) << i;
    for (int p = 0; p < kScrfdLandmarks; ++p) EXPECT_EQ(faces[i].points[p], expected[i].points[p]);
  }
}

ScrfdFace face_at(float x1, float y1, float x2, float y2, float score) {
  ScrfdFace f;
  f.x1 = x1, f.y1 = y1, f.x2 = x2, f.y2 = y2, f.score = score;
  for (int p = 0; p < 5; ++p) {
    f.points[p] = {x1 + (x2 - x1) * (0.3f + 0.1f * p), y1 + (y2 - y1) * (p < 2 ? 0.4f : 0.7f)};
  }
  return f;
}

TEST(ScrfdDecodeTest, FinishingSuppressesKeepsTopkAndMapsBack) {
  // 1280x720 into 640x640: scale 0.5, content from y = 140.
  const LetterboxGeometry g = letterbox_geometry({1280, 720}, {640, 640}, true);
  std::vector<ScrfdFace> faces{
      face_at(100, 200, 150, 260, 0.7f), face_at(102, 202, 152, 262, 0.9f),  // overlaps the first
      face_at(400, 300, 440, 350, 0.8f), face_at(10, 10, 50, 100, 0.95f),  // wholly in the padding
      face_at(600, 480, 660, 520, 0.75f)};  // reaches past the corner
  std::vector<BoxfWithLandmarksType> out;
  std::vector<ScrfdFace> copy = faces;
  finish_scrfd_faces(copy, g, 0.45f, 400, out);
  ASSERT_EQ(out.size(), 3u);
  const float expected[3][5] = {
      {204, 124, 304, 244, 0.9f}, {800, 320, 880, 420, 0.8f}, {1200, 680, 1280, 720, 0.75f}};
  for (int i = 0; i < 3; ++i) {
    const BoxfWithLandmarksType& r = out[i];
    EXPECT_TRUE(r.valid);
    EXPECT_TRUE(r.box.valid);
    EXPECT_TRUE(r.landmarks.valid);
    ASSERT_EQ(r.landmarks.points.size(), 5u);
    EXPECT_FLOAT_EQ(r.box.x1, expected[i][0]);
    EXPECT_FLOAT_EQ(r.box.y1, expected[i][1]);
    EXPECT_FLOAT_EQ(r.box.x2, expected[i][2]);
    EXPECT_FLOAT_EQ(r.box.y2, expected[i][3]);
    EXPECT_FLOAT_EQ(r.box.score, expected[i][4]);
    EXPECT_EQ(r.box.label, 0u);
    for (const cv::Point2f& p : r.landmarks.points) {
      EXPECT_GE(p.x, 0);
      EXPECT_LE(p.x, 1280);
      EXPECT_GE(p.y, 0);
      EXPECT_LE(p.y, 720);
    }
  }
  // The best face's left eye: input (102 + 50 * 0.3, 202 + 60 * 0.4) -> frame pixels.
  EXPECT_FLOAT_EQ(out[0].landmarks.points[0].x, (102 + 15) * 2.0f);
  EXPECT_FLOAT_EQ(out[0].landmarks.points[0].y, (202 + 24 - 140) * 2.0f);

  // Top-k keeps the best ones; results are appended to what the list holds.
  std::vector<BoxfWithLandmarksType> limited(1);
  copy = faces;
  finish_scrfd_faces(copy, g, 0.45f, 2, limited);
  ASSERT_EQ(limited.size(), 3u);
  EXPECT_FALSE(limited[0].valid);
  EXPECT_FLOAT_EQ(limited[1].box.score, 0.9f);
  EXPECT_FLOAT_EQ(limited[2].box.score, 0.8f);
  // With a looser IoU threshold both overlapping faces stay.
  std::vector<BoxfWithLandmarksType> loose;
  copy = faces;
  finish_scrfd_faces(copy, g, 0.95f, 400, loose);
  EXPECT_EQ(loose.size(), 4u);
}

}  // namespace
}  // namespace framelens
