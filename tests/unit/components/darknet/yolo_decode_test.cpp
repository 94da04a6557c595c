// Decoding hand-made [yolo] output rows into detections, without a network.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "components/darknet/yolo_decode.h"

namespace framelens {
namespace {

constexpr int kClasses = 4;

// One output row: box relative to the network input, objectness, class scores.
std::vector<float> row(float cx, float cy, float w, float h, float objectness,
                       std::vector<float> classes) {
  classes.resize(kClasses, 0.0f);
  std::vector<float> r{cx, cy, w, h, objectness};
  r.insert(r.end(), classes.begin(), classes.end());
  return r;
}

cv::Mat rows(const std::vector<std::vector<float>>& list) {
  cv::Mat m(static_cast<int>(list.size()), 5 + kClasses, CV_32F);
  for (int i = 0; i < m.rows; ++i) {
    for (int j = 0; j < m.cols; ++j) m.at<float>(i, j) = list[static_cast<std::size_t>(i)][j];
  }
  return m;
}

std::vector<bbox_t> decode(const std::vector<cv::Mat>& outputs, float threshold, cv::Size frame) {
  YoloCandidates candidates;
  for (const cv::Mat& output : outputs) {
    collect_yolo_candidates(output, threshold, frame, candidates);
  }
  return select_detections(candidates, frame);
}

TEST(DetectorDecodeTest, ScalesBoxesToTheFrameAndTakesTheBestClass) {
  const cv::Size frame(1000, 500);
  const auto boxes =
      decode({rows({row(0.5f, 0.5f, 0.2f, 0.4f, 0.9f, {0.1f, 0.7f, 0.8f, 0.2f})})}, 0.25f, frame);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].x, 400u);  // (0.5 - 0.1) * 1000
  EXPECT_EQ(boxes[0].y, 150u);  // (0.5 - 0.2) * 500
  EXPECT_EQ(boxes[0].width, 200u);
  EXPECT_EQ(boxes[0].height, 200u);
  EXPECT_FLOAT_EQ(boxes[0].score, 0.8f);  // the class score, not the objectness
  EXPECT_EQ(boxes[0].class_id, 2u);
  EXPECT_EQ(boxes[0].track_id, 0u);
  EXPECT_EQ(boxes[0].serial, 0u);
}

TEST(DetectorDecodeTest, KeepsOnlyClassScoresAboveTheThreshold) {
  const cv::Size frame(100, 100);
  const cv::Mat out = rows({
      row(0.2f, 0.2f, 0.1f, 0.1f, 0.9f, {0.25f}),             // equal to the threshold: dropped
      row(0.5f, 0.5f, 0.1f, 0.1f, 0.9f, {0.0f, 0.26f}),       // above: kept
      row(0.8f, 0.8f, 0.1f, 0.1f, 0.2f, {0.0f, 0.0f, 0.9f}),  // objectness too low: skipped
  });
  const auto boxes = decode({out}, 0.25f, frame);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].class_id, 1u);
  EXPECT_EQ(boxes[0].x, 45u);
}

TEST(DetectorDecodeTest, FirstClassWinsATie) {
  const auto boxes =
      decode({rows({row(0.5f, 0.5f, 0.5f, 0.5f, 0.9f, {0.3f, 0.6f, 0.6f})})}, 0.25f, {10, 10});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].class_id, 1u);
}

TEST(DetectorDecodeTest, SuppressesOverlapsWithinAClassOnlyAcrossAllOutputs) {
  const cv::Size frame(100, 100);
  // Two outputs (two [yolo] layers) see the same dog; a cat sits on the same spot.
  const cv::Mat first = rows({row(0.50f, 0.50f, 0.40f, 0.40f, 0.9f, {0.0f, 0.7f}),
                              row(0.50f, 0.50f, 0.40f, 0.40f, 0.9f, {0.0f, 0.0f, 0.6f})});
  const cv::Mat second = rows({row(0.52f, 0.51f, 0.40f, 0.40f, 0.95f, {0.0f, 0.9f}),
                               row(0.10f, 0.10f, 0.10f, 0.10f, 0.9f, {0.0f, 0.5f})});
  const auto boxes = decode({first, second}, 0.25f, frame);
  ASSERT_EQ(boxes.size(), 3u);
  // Best score first: the better dog, the cat, the far dog.
  EXPECT_FLOAT_EQ(boxes[0].score, 0.9f);
  EXPECT_EQ(boxes[0].x, 32u);
  EXPECT_EQ(boxes[1].class_id, 2u);
  EXPECT_FLOAT_EQ(boxes[2].score, 0.5f);
  EXPECT_EQ(boxes[2].x, 5u);
}

TEST(DetectorDecodeTest, KeepsOverlapsUpToTheSuppressionThreshold) {
  // Equal boxes 10 wide, shifted by d: IoU (10 - d) / (10 + d). d = 4 gives 0.43 (kept),
  // d = 3 gives 0.54 (suppressed).
  const cv::Size frame(100, 100);
  const auto kept = decode({rows({row(0.10f, 0.5f, 0.1f, 0.1f, 0.9f, {0.8f}),
                                  row(0.14f, 0.5f, 0.1f, 0.1f, 0.9f, {0.7f})})},
                           0.25f, frame);
  EXPECT_EQ(kept.size(), 2u);
  const auto suppressed = decode({rows({row(0.10f, 0.5f, 0.1f, 0.1f, 0.9f, {0.8f}),
                                        row(0.13f, 0.5f, 0.1f, 0.1f, 0.9f, {0.7f})})},
                                 0.25f, frame);
  EXPECT_EQ(suppressed.size(), 1u);
}

TEST(DetectorDecodeTest, ClampsToTheFrameAndTruncates) {
  const cv::Size frame(640, 480);
  const cv::Mat out = rows({
      row(0.05f, 0.05f, 0.3f, 0.2f, 0.9f, {0.9f}),                        // sticks out top-left
      row(0.95f, 0.95f, 0.3f, 0.2f, 0.9f, {0.0f, 0.8f}),                  // sticks out bottom-right
      row(0.3333f, 0.3333f, 0.1003f, 0.1003f, 0.9f, {0.0f, 0.0f, 0.7f}),  // fractional edges
      row(1.5f, 0.5f, 0.2f, 0.2f, 0.9f, {0.0f, 0.0f, 0.0f, 0.6f}),        // wholly outside: dropped
  });
  const auto boxes = decode({out}, 0.25f, frame);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].x, 0u);
  EXPECT_EQ(boxes[0].y, 0u);
  EXPECT_EQ(boxes[0].width, 128u);  // (0.05 + 0.15) * 640
  EXPECT_EQ(boxes[0].height, 72u);  // (0.05 + 0.10) * 480
  EXPECT_EQ(boxes[1].x, 512u);      // (0.95 - 0.15) * 640
  EXPECT_EQ(boxes[1].y, 408u);      // (0.95 - 0.10) * 480
  EXPECT_EQ(boxes[1].x + boxes[1].width, 640u);
  EXPECT_EQ(boxes[1].y + boxes[1].height, 480u);
  // Left 213.31 - 32.10 = 181.22 and a width of 64.19 pixels; top 159.98 - 24.07 = 135.91 and
  // a height of 48.14 pixels: all truncated.
  EXPECT_EQ(boxes[2].x, 181u);
  EXPECT_EQ(boxes[2].width, 64u);
  EXPECT_EQ(boxes[2].y, 135u);
  EXPECT_EQ(boxes[2].height, 48u);
  for (const bbox_t& b : boxes) {
    EXPECT_LE(b.x + b.width, 640u);
    EXPECT_LE(b.y + b.height, 480u);
  }
}

TEST(DetectorDecodeTest, SkipsRowsWithUndefinedBoxes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto boxes = decode({rows({row(nan, 0.5f, 0.1f, 0.1f, 0.9f, {0.9f}),
                                   row(0.5f, 0.5f, 0.1f, 0.1f, 0.9f, {0.0f, 0.8f})})},
                            0.25f, {100, 100});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].class_id, 1u);
}

TEST(DetectorDecodeTest, RejectsOutputsOfAnotherShape) {
  YoloCandidates candidates;
  collect_yolo_candidates(cv::Mat(), 0.25f, {10, 10}, candidates);  // empty: nothing
  EXPECT_EQ(candidates.size(), 0u);
  EXPECT_THROW(
      collect_yolo_candidates(cv::Mat(3, 5, CV_32F, cv::Scalar(0)), 0.25f, {10, 10}, candidates),
      std::invalid_argument);
  EXPECT_THROW(
      collect_yolo_candidates(cv::Mat(3, 9, CV_64F, cv::Scalar(0)), 0.25f, {10, 10}, candidates),
      std::invalid_argument);
}

TEST(DetectorDecodeTest, ReadingInChunksGivesTheCandidatesOfOnePass) {
  // Random rows, a third of them under the objectness threshold, some with undefined boxes, and
  // ties between classes: every chunk count must give the same list in the same order.
  cv::Mat out(5003, 5 + kClasses, CV_32F);
  cv::RNG rng(7);
  rng.fill(out, cv::RNG::UNIFORM, 0.0f, 1.0f);
  for (int r = 0; r < out.rows; r += 97)
    out.at<float>(r, 0) = std::numeric_limits<float>::infinity();
  for (int r = 1; r < out.rows; r += 13) out.at<float>(r, 6) = out.at<float>(r, 5);
  YoloCandidates one;
  collect_yolo_candidates(out, 0.3f, {1280, 720}, one, 1);
  ASSERT_GT(one.size(), 1000u);
  ASSERT_LT(one.size(), static_cast<std::size_t>(out.rows));
  for (int chunks : {0, 2, 3, 7, 15, 64, 6000}) {
    YoloCandidates parts;
    parts.boxes.emplace_back(1.0f, 2.0f, 3.0f, 4.0f);  // what was there stays first
    parts.scores.push_back(0.5f);
    parts.class_ids.push_back(3);
    collect_yolo_candidates(out, 0.3f, {1280, 720}, parts, chunks);
    ASSERT_EQ(parts.size(), one.size() + 1) << chunks << " chunks";
    EXPECT_EQ(parts.boxes[0], cv::Rect2f(1.0f, 2.0f, 3.0f, 4.0f));
    EXPECT_TRUE(std::equal(one.boxes.begin(), one.boxes.end(), parts.boxes.begin() + 1));
    EXPECT_TRUE(std::equal(one.scores.begin(), one.scores.end(), parts.scores.begin() + 1));
    EXPECT_TRUE(
        std::equal(one.class_ids.begin(), one.class_ids.end(), parts.class_ids.begin() + 1));
  }
}

TEST(DetectorDecodeTest, ChunksOnlyOutputsLargeEnoughToShare) {
  struct Case {
    int rows, threads, chunks;
  };
  const Case cases[] = {
      {300, 15, 1},                    // yolo-fastest's 10 x 10 head
      {1200, 15, 1},                   // its 20 x 20 head
      {1083, 15, 1},                   // YOLOv4's 19 x 19 at 608
      {4332, 15, 4},                   // its 38 x 38
      {17328, 15, 15},                 // its 76 x 76
      {17328, 1, 1},   {17328, 0, 1},  // one thread, or none said
      {0, 8, 1},       {kYoloRowsPerChunk * 3, 8, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(yolo_decode_chunks(c.rows, c.threads), c.chunks) << c.rows << " rows, " << c.threads;
  }
}

}  // namespace
}  // namespace framelens
