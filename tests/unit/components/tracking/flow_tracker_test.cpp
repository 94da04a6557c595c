#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "components/tracking/flow_tracker.h"
#include "components/tracking/track_bookkeeping.h"

namespace framelens {
namespace {

constexpr int kFrameWidth = 320;
constexpr int kFrameHeight = 240;
constexpr int kMargin = 40;  // room around each frame in the texture for shifts

// High-contrast texture: random black and white blocks of cell pixels, lightly blurred so that
// the flow has gradients to work with.
cv::Mat make_texture(unsigned seed, int cell = 6) {
  cv::RNG rng(seed);
  cv::Mat cells((kFrameHeight + 2 * kMargin) / cell + 1, (kFrameWidth + 2 * kMargin) / cell + 1,
                CV_8UC1);
  rng.fill(cells, cv::RNG::UNIFORM, 0, 2);
  cells *= 255;
  cv::Mat texture;
  cv::resize(cells, texture, cv::Size(), cell, cell, cv::INTER_NEAREST);
  cv::GaussianBlur(texture, texture, cv::Size(0, 0), 1.5);
  return texture;
}

// The frame whose content is the texture's base frame moved by (dx, dy): what sits at p in
// frame_at(texture, 0, 0) sits at p + (dx, dy) here.
cv::Mat frame_at(const cv::Mat& texture, int dx, int dy) {
  return texture(cv::Rect(kMargin - dx, kMargin - dy, kFrameWidth, kFrameHeight)).clone();
}

cv::Mat to_bgr(const cv::Mat& grey) {
  cv::Mat bgr;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  return bgr;
}

bbox_t box(unsigned x, unsigned y, unsigned w, unsigned h, unsigned serial) {
  bbox_t b;
  b.x = x;
  b.y = y;
  b.width = w;
  b.height = h;
  b.score = 0.5f + 0.01f * static_cast<float>(serial);
  b.class_id = serial % 3;
  b.track_id = 100 + serial;
  b.serial = serial;
  b.extra[0] = 1.5f;
  b.extra[1] = -2.0f;
  b.extra[2] = static_cast<float>(serial);
  return b;
}

void expect_moved(const bbox_t& moved, const bbox_t& original, int dx, int dy) {
  EXPECT_LE(std::abs(static_cast<int>(moved.x) - (static_cast<int>(original.x) + dx)), 1);
  EXPECT_LE(std::abs(static_cast<int>(moved.y) - (static_cast<int>(original.y) + dy)), 1);
  EXPECT_EQ(moved.width, original.width);
  EXPECT_EQ(moved.height, original.height);
  EXPECT_EQ(moved.score, original.score);
  EXPECT_EQ(moved.class_id, original.class_id);
  EXPECT_EQ(moved.track_id, original.track_id);
  EXPECT_EQ(moved.serial, original.serial);
  EXPECT_EQ(moved.extra[0], original.extra[0]);
  EXPECT_EQ(moved.extra[1], original.extra[1]);
  EXPECT_EQ(moved.extra[2], original.extra[2]);
}

TEST(FlowTrackerTest, UnseededReturnsNothing) {
  FlowTracker tracker;
  const cv::Mat texture = make_texture(1);
  EXPECT_TRUE(tracker.advance(to_bgr(frame_at(texture, 0, 0))).empty());
  EXPECT_TRUE(tracker.advance(to_bgr(frame_at(texture, 5, -3))).empty());
}

TEST(FlowTrackerTest, BoxesMoveWithTheContent) {
  const cv::Mat texture = make_texture(2);
  const std::vector<bbox_t> seeded{box(60, 50, 80, 60, 1), box(180, 120, 50, 70, 2),
                                   box(20, 150, 30, 30, 3)};
  FlowTracker tracker;
  tracker.seed(to_bgr(frame_at(texture, 0, 0)), seeded);
  const std::vector<bbox_t> moved = tracker.advance(to_bgr(frame_at(texture, 5, -3)));
  ASSERT_EQ(moved.size(), seeded.size());
  for (std::size_t i = 0; i < seeded.size(); ++i) expect_moved(moved[i], seeded[i], 5, -3);
}

TEST(FlowTrackerTest, LargerShiftUsesThePyramid) {
  const cv::Mat texture = make_texture(3);
  const std::vector<bbox_t> seeded{box(100, 80, 90, 70, 1)};
  FlowTracker tracker;
  tracker.seed(frame_at(texture, 0, 0), seeded);
  const std::vector<bbox_t> moved = tracker.advance(frame_at(texture, -18, 14));
  ASSERT_EQ(moved.size(), 1u);
  expect_moved(moved[0], seeded[0], -18, 14);
}

TEST(FlowTrackerTest, AcceptsGreyBgrAndBgraFrames) {
  const cv::Mat texture = make_texture(4);
  const std::vector<bbox_t> seeded{box(100, 80, 60, 60, 1)};
  cv::Mat bgra;
  cv::cvtColor(frame_at(texture, 4, 2), bgra, cv::COLOR_GRAY2BGRA);
  FlowTracker tracker;
  tracker.seed(frame_at(texture, 0, 0), seeded);
  std::vector<bbox_t> moved = tracker.advance(bgra);
  ASSERT_EQ(moved.size(), 1u);
  expect_moved(moved[0], seeded[0], 4, 2);

  tracker.seed(to_bgr(frame_at(texture, 0, 0)), seeded);
  moved = tracker.advance(frame_at(texture, 4, 2));
  ASSERT_EQ(moved.size(), 1u);
  expect_moved(moved[0], seeded[0], 4, 2);

  cv::Mat wide(kFrameHeight, kFrameWidth, CV_16UC1, cv::Scalar(0));
  EXPECT_THROW(tracker.advance(wide), std::invalid_argument);
  EXPECT_THROW(tracker.seed(wide, seeded), std::invalid_argument);
}

TEST(FlowTrackerTest, ConsecutiveAdvancesChain) {
  const cv::Mat texture = make_texture(5);
  const std::vector<bbox_t> seeded{box(120, 90, 70, 50, 7)};
  FlowTracker tracker;
  tracker.seed(to_bgr(frame_at(texture, 0, 0)), seeded);
  std::vector<bbox_t> moved = tracker.advance(to_bgr(frame_at(texture, 5, -3)));
  ASSERT_EQ(moved.size(), 1u);
  expect_moved(moved[0], seeded[0], 5, -3);
  moved = tracker.advance(to_bgr(frame_at(texture, 10, -6)));
  ASSERT_EQ(moved.size(), 1u);
  expect_moved(moved[0], seeded[0], 10, -6);
  moved = tracker.advance(to_bgr(frame_at(texture, 10, -6)));
  ASSERT_EQ(moved.size(), 1u);
  expect_moved(moved[0], seeded[0], 10, -6);
}

TEST(FlowTrackerTest, FrameOfAnotherSizeLeavesBoxesUnmoved) {
  const cv::Mat texture = make_texture(6);
  const std::vector<bbox_t> seeded{box(40, 30, 50, 40, 1), box(90, 60, 40, 30, 2)};
  FlowTracker tracker;
  tracker.seed(to_bgr(frame_at(texture, 0, 0)), seeded);
  const cv::Mat small = frame_at(texture, 0, 0)(cv::Rect(0, 0, 160, 120)).clone();
  std::vector<bbox_t> unmoved = tracker.advance(small);
  ASSERT_EQ(unmoved.size(), seeded.size());
  for (std::size_t i = 0; i < seeded.size(); ++i) expect_moved(unmoved[i], seeded[i], 0, 0);

  // The small frame is now the kept one: a shifted frame of its size moves the boxes.
  const cv::Mat small_shifted = frame_at(texture, 5, -3)(cv::Rect(0, 0, 160, 120)).clone();
  const std::vector<bbox_t> moved = tracker.advance(small_shifted);
  ASSERT_EQ(moved.size(), seeded.size());
  for (std::size_t i = 0; i < seeded.size(); ++i) expect_moved(moved[i], seeded[i], 5, -3);
}

TEST(FlowTrackerTest, UnrelatedFramesDropBoxes) {
  // Many boxes of many sizes, each onto several unrelated frames of two kinds of texture.
  std::vector<bbox_t> seeded;
  for (unsigned i = 0; i < 12; ++i) {
    seeded.push_back(box(10 + 23 * i, 10 + 15 * i, 20 + 7 * i, 20 + 5 * i, i));
  }
  for (int cell : {2, 6}) {
    for (unsigned seed = 20; seed < 25; ++seed) {
      FlowTracker tracker;
      tracker.seed(frame_at(make_texture(seed, cell), 0, 0), seeded);
      EXPECT_TRUE(tracker.advance(frame_at(make_texture(seed + 100, cell), 0, 0)).empty())
          << "cell " << cell << ", seed " << seed;
    }
  }
}

TEST(FlowTrackerTest, SlowZoomIsFollowed) {
  // The content grows by 3 % about the frame centre: each box centre moves away from it.
  const cv::Mat base = frame_at(make_texture(12), 0, 0);
  const float zoom = 1.03f;
  const cv::Point2f centre(kFrameWidth / 2.0f, kFrameHeight / 2.0f);
  const cv::Mat warp =
      (cv::Mat_<double>(2, 3) << zoom, 0, (1 - zoom) * centre.x, 0, zoom, (1 - zoom) * centre.y);
  cv::Mat zoomed;
  cv::warpAffine(base, zoomed, warp, base.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  const std::vector<bbox_t> seeded{box(30, 30, 60, 60, 1), box(200, 140, 90, 80, 2)};
  FlowTracker tracker;
  tracker.seed(base, seeded);
  const std::vector<bbox_t> moved = tracker.advance(zoomed);
  ASSERT_EQ(moved.size(), seeded.size());
  for (std::size_t i = 0; i < seeded.size(); ++i) {
    const cv::Point2f shift = (box_centre(seeded[i]) - centre) * (zoom - 1.0f);
    EXPECT_NEAR(static_cast<float>(moved[i].x), seeded[i].x + shift.x, 1.0f);
    EXPECT_NEAR(static_cast<float>(moved[i].y), seeded[i].y + shift.y, 1.0f);
  }
}

TEST(FlowTrackerTest, UnrelatedFrameDropsBoxesUntilTheNextSeed) {
  const cv::Mat texture = make_texture(7);
  const std::vector<bbox_t> seeded{box(60, 50, 80, 60, 1), box(180, 120, 50, 70, 2)};
  FlowTracker tracker;
  tracker.seed(to_bgr(frame_at(texture, 0, 0)), seeded);
  EXPECT_TRUE(tracker.advance(to_bgr(frame_at(make_texture(99), 0, 0))).empty());
  // Dropped boxes stay dropped, even onto a frame that would follow them.
  EXPECT_TRUE(tracker.advance(to_bgr(frame_at(texture, 0, 0))).empty());

  tracker.seed(to_bgr(frame_at(texture, 0, 0)), seeded);
  EXPECT_EQ(tracker.advance(to_bgr(frame_at(texture, 5, -3))).size(), seeded.size());
}

TEST(FlowTrackerTest, BlankFrameDropsBoxes) {
  const cv::Mat texture = make_texture(8);
  FlowTracker tracker;
  tracker.seed(frame_at(texture, 0, 0), {box(60, 50, 80, 60, 1)});
  EXPECT_TRUE(tracker.advance(cv::Mat(kFrameHeight, kFrameWidth, CV_8UC1, cv::Scalar(0))).empty());
  tracker.seed(frame_at(texture, 0, 0), {box(60, 50, 80, 60, 1)});
  EXPECT_TRUE(
      tracker.advance(cv::Mat(kFrameHeight, kFrameWidth, CV_8UC1, cv::Scalar(128))).empty());
}

TEST(FlowTrackerTest, OnlyTheBoxWhoseFlowFailsIsDropped) {
  const cv::Mat texture = make_texture(9);
  const std::vector<bbox_t> seeded{box(30, 60, 70, 60, 1), box(210, 60, 70, 60, 2)};
  cv::Mat next = frame_at(texture, 5, -3);
  next(cv::Rect(160, 0, kFrameWidth - 160, kFrameHeight)).setTo(cv::Scalar(0));
  FlowTracker tracker;
  tracker.seed(frame_at(texture, 0, 0), seeded);
  const std::vector<bbox_t> moved = tracker.advance(next);
  ASSERT_EQ(moved.size(), 1u);
  expect_moved(moved[0], seeded[0], 5, -3);
}

TEST(FlowTrackerTest, BoxesLeavingTheFrameAreClipped) {
  const cv::Mat texture = make_texture(10);
  const std::vector<bbox_t> seeded{box(2, 1, 60, 50, 1),
                                   box(kFrameWidth - 62, kFrameHeight - 52, 60, 50, 2)};
  FlowTracker tracker;
  tracker.seed(frame_at(texture, 0, 0), seeded);
  std::vector<bbox_t> moved = tracker.advance(frame_at(texture, -6, -4));
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].x, 0u);
  EXPECT_EQ(moved[0].y, 0u);
  EXPECT_NEAR(static_cast<int>(moved[0].width), 56, 1);
  EXPECT_NEAR(static_cast<int>(moved[0].height), 47, 1);

  tracker.seed(frame_at(texture, 0, 0), seeded);
  moved = tracker.advance(frame_at(texture, 6, 4));
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_NEAR(static_cast<int>(moved[1].x), kFrameWidth - 56, 1);
  EXPECT_NEAR(static_cast<int>(moved[1].y), kFrameHeight - 48, 1);
  EXPECT_EQ(moved[1].x + moved[1].width, static_cast<unsigned>(kFrameWidth));
  EXPECT_EQ(moved[1].y + moved[1].height, static_cast<unsigned>(kFrameHeight));
}

TEST(FlowTrackerTest, EmptyFrameKeepsBoxesUnmoved) {
  const cv::Mat texture = make_texture(11);
  const std::vector<bbox_t> seeded{box(60, 50, 80, 60, 1)};
  FlowTracker tracker;
  tracker.seed(frame_at(texture, 0, 0), seeded);
  const std::vector<bbox_t> unmoved = tracker.advance(cv::Mat());
  ASSERT_EQ(unmoved.size(), 1u);
  expect_moved(unmoved[0], seeded[0], 0, 0);
}

TEST(TrackBookkeepingTest, FlowPointsFormAGridInsideTheBox) {
  std::vector<cv::Point2f> points;
  append_flow_points(box(100, 40, 40, 80, 0), cv::Size(320, 240), points);
  ASSERT_EQ(points.size(), static_cast<std::size_t>(kFlowPointsPerBox));
  EXPECT_EQ(points[0], cv::Point2f(110, 60));
  EXPECT_EQ(points[4], cv::Point2f(120, 80));  // the centre
  EXPECT_EQ(points[8], cv::Point2f(130, 100));
  points.clear();
  append_flow_points(box(300, 230, 100, 100, 0), cv::Size(320, 240), points);
  for (const cv::Point2f& p : points) {
    EXPECT_LE(p.x, 319.0f);
    EXPECT_LE(p.y, 239.0f);
  }
}

TEST(TrackBookkeepingTest, MedianIgnoresOutliers) {
  std::vector<float> odd{3.0f, 100.0f, 2.0f, -50.0f, 2.5f};
  EXPECT_FLOAT_EQ(median_in_place(odd.data(), odd.data() + odd.size()), 2.5f);
  std::vector<float> even{4.0f, 1.0f, 3.0f, 2.0f};
  EXPECT_FLOAT_EQ(median_in_place(even.data(), even.data() + even.size()), 2.5f);
  std::vector<float> one{7.0f};
  EXPECT_FLOAT_EQ(median_in_place(one.data(), one.data() + 1), 7.0f);
}

TEST(TrackBookkeepingTest, MovedBoxIsClippedNeverWrapped) {
  const cv::Size frame(100, 80);
  auto moved = moved_box_in_frame(box(10, 10, 20, 20, 4), 5.4f, -2.6f, frame);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->x, 15u);
  EXPECT_EQ(moved->y, 7u);
  EXPECT_EQ(moved->width, 20u);
  EXPECT_EQ(moved->serial, 4u);
  moved = moved_box_in_frame(box(3, 2, 20, 20, 0), -10.0f, -5.0f, frame);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->x, 0u);
  EXPECT_EQ(moved->y, 0u);
  EXPECT_EQ(moved->width, 13u);
  EXPECT_EQ(moved->height, 17u);
  moved = moved_box_in_frame(box(90, 70, 20, 20, 0), 0.0f, 0.0f, frame);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->width, 10u);
  EXPECT_EQ(moved->height, 10u);
  EXPECT_FALSE(moved_box_in_frame(box(3, 2, 20, 20, 0), -30.0f, 0.0f, frame));
  EXPECT_FALSE(moved_box_in_frame(box(90, 70, 5, 5, 0), 0.0f, 20.0f, frame));
}

}  // namespace
}  // namespace framelens
