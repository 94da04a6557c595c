// Greedy non-maximum suppression: overlap measure, score order, classes, and the spatial-index
// pass of large candidate sets keeping exactly what the plain comparison of every pair keeps,
// also for boxes whose far edge lies beyond the float range.
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "components/boxes/nms.h"
#include "components/xnnpack/parallel_tasks.h"
#include "support/greedy_nms.h"
#include "support/threads_parallel.h"

namespace framelens {
namespace {

using testing::greedy_nms;

TEST(NmsTest, IntersectionOverUnion) {
  EXPECT_FLOAT_EQ(intersection_over_union({0, 0, 10, 10}, {0, 0, 10, 10}), 1.0f);
  EXPECT_FLOAT_EQ(intersection_over_union({0, 0, 10, 10}, {5, 0, 10, 10}), 50.0f / 150.0f);
  EXPECT_FLOAT_EQ(intersection_over_union({0, 0, 10, 10}, {10, 0, 10, 10}), 0.0f);
  EXPECT_FLOAT_EQ(intersection_over_union({0, 0, 0, 0}, {0, 0, 0, 0}), 0.0f);
}

TEST(NmsTest, KeepsBestOfOverlapsInScoreOrder) {
  const std::vector<cv::Rect2f> boxes{{0, 0, 10, 10}, {1, 1, 10, 10}, {50, 50, 10, 10}};
  const std::vector<float> scores{0.5f, 0.9f, 0.7f};
  EXPECT_EQ(nms_indices(boxes, scores, 0.45f), (std::vector<int>{1, 2}));
  EXPECT_EQ(nms_indices(boxes, scores, 0.45f, nullptr, 1), (std::vector<int>{1}));
  EXPECT_EQ(nms_indices(boxes, scores, 0.99f), (std::vector<int>{1, 2, 0}));
}

TEST(NmsTest, ClassAwareKeepsOtherClasses) {
  const std::vector<cv::Rect2f> boxes{{0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}};
  const std::vector<float> scores{0.9f, 0.8f, 0.7f};
  const std::vector<int> classes{2, 0, 2};
  EXPECT_EQ(nms_indices(boxes, scores, 0.45f, &classes), (std::vector<int>{0, 1}));
  EXPECT_THROW(nms_indices(boxes, {0.1f}, 0.45f), std::invalid_argument);
}

struct Candidates {
  std::vector<cv::Rect2f> boxes;
  std::vector<float> scores;
  std::vector<int> classes;
};

// Clusters of jittered boxes of mixed sizes (many overlaps near every threshold), a few huge and
// a few degenerate boxes, quantised scores so that ties occur.
Candidates make_candidates(unsigned seed, int count, int class_count) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Candidates c;
  std::vector<cv::Rect2f> centres;
  for (int i = 0; i < 40; ++i) {
    const float side = 4.0f + 200.0f * unit(random) * unit(random);
    centres.emplace_back(1280.0f * unit(random), 720.0f * unit(random), side,
                         side * (0.3f + 1.5f * unit(random)));
  }
  for (int i = 0; i < count; ++i) {
    const cv::Rect2f& base = centres[static_cast<std::size_t>(random() % centres.size())];
    const float scale = 0.5f + unit(random);
    cv::Rect2f box(base.x + base.width * (unit(random) - 0.5f),
                   base.y + base.height * (unit(random) - 0.5f), base.width * scale,
                   base.height * (0.6f + 0.8f * unit(random)) * scale);
    const int kind = static_cast<int>(random() % 50);
    if (kind == 0) box = cv::Rect2f(1280.0f * unit(random), 0.0f, 900.0f, 700.0f);
    if (kind == 1) box.width = 0.0f;
    if (kind == 2) box.height = -3.0f;
    c.boxes.push_back(box);
    c.scores.push_back(std::round(unit(random) * 40.0f) / 40.0f);
    c.classes.push_back(static_cast<int>(random() % static_cast<unsigned>(class_count)));
  }
  return c;
}

TEST(NmsTest, LargeSetsKeepWhatThePlainComparisonKeeps) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    const Candidates c = make_candidates(seed, 400 + 300 * static_cast<int>(seed), 1 + seed % 4);
    for (float iou : {0.0f, 0.2f, 0.45f, 0.7f, 1.0f}) {
      for (bool by_class : {true, false}) {
        const std::vector<int>* classes = by_class ? &c.classes : nullptr;
        for (std::size_t max_keep : {std::size_t{25}, std::numeric_limits<std::size_t>::max()}) {
          EXPECT_EQ(nms_indices(c.boxes, c.scores, iou, classes, max_keep),
                    greedy_nms(c.boxes, c.scores, iou, classes, max_keep))
              << "seed " << seed << " iou " << iou << " by class " << by_class << " max_keep "
              << max_keep;
        }
      }
    }
  }
}

// Jobs on threads of their own, each taking the next job, or all on one thread backwards: no
// class's result may depend on another's or on the order they run in.
ParallelJobs jobs_on_threads(int threads, bool reversed) {
  return [threads, reversed](std::size_t count, const std::function<void(std::size_t)>& job) {
    nhwc::run_tasks(testing::ThreadsParallel(threads, reversed), count, job);
  };
}

// The classes suppressed each on its own keep what one plain pass over all boxes keeps: many
// classes or few, cut by max_keep, ties, degenerate and undefined boxes, negative thresholds.
TEST(NmsTest, ClassesSuppressedApartKeepWhatOnePassKeeps) {
  for (unsigned seed = 31; seed <= 36; ++seed) {
    Candidates c = make_candidates(seed, 100 + 700 * static_cast<int>(seed - 31),
                                   seed % 2 == 0 ? 80 : 1 + static_cast<int>(seed % 5));
    if (seed == 35) c.boxes[7].y = std::numeric_limits<float>::quiet_NaN();
    for (float iou : {-0.1f, 0.0f, 0.45f, 1.0f}) {
      for (std::size_t max_keep :
           {std::size_t{0}, std::size_t{9}, std::numeric_limits<std::size_t>::max()}) {
        const std::vector<int> expected = greedy_nms(c.boxes, c.scores, iou, &c.classes, max_keep);
        for (const ParallelJobs& jobs :
             {jobs_on_threads(4, false), jobs_on_threads(1, true), ParallelJobs()}) {
          EXPECT_EQ(nms_indices_by_class(c.boxes, c.scores, iou, c.classes, jobs, max_keep),
                    expected)
              << "seed " << seed << " iou " << iou << " max_keep " << max_keep;
        }
      }
    }
  }
  EXPECT_THROW(nms_indices_by_class({{0, 0, 1, 1}}, {0.5f}, 0.45f, {}, jobs_on_threads(2, false)),
               std::invalid_argument);
}

TEST(NmsTest, AnyClassNumbersSeparateTheClasses) {
  Candidates c = make_candidates(21, 1500, 4);
  for (int& id : c.classes) id = id * 3000 - 4000;  // -4000, -1000, 2000, 5000
  EXPECT_EQ(nms_indices(c.boxes, c.scores, 0.45f, &c.classes),
            greedy_nms(c.boxes, c.scores, 0.45f, &c.classes, 100000));
}

TEST(NmsTest, IdenticalBoxesAtOneSpotLeaveOnePerClass) {
  std::vector<cv::Rect2f> boxes(300, cv::Rect2f(100, 100, 30, 20));
  std::vector<float> scores;
  std::vector<int> classes;
  for (int i = 0; i < 300; ++i) {
    scores.push_back(0.5f + static_cast<float>(i % 7) * 0.01f);
    classes.push_back(i % 3);
  }
  const std::vector<int> kept = nms_indices(boxes, scores, 0.45f, &classes);
  // Best score is 0.56 (i % 7 == 6): the first such index of each class, in score order.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept, greedy_nms(boxes, scores, 0.45f, &classes, 1000));
}

TEST(NmsTest, UndefinedEdgesAndNegativeThresholdsFollowThePlainComparison) {
  Candidates c = make_candidates(11, 200, 2);
  c.boxes[5].x = std::numeric_limits<float>::quiet_NaN();
  c.boxes[9].width = std::numeric_limits<float>::infinity();
  EXPECT_EQ(nms_indices(c.boxes, c.scores, 0.45f, &c.classes),
            greedy_nms(c.boxes, c.scores, 0.45f, &c.classes, 100000));
  const Candidates d = make_candidates(12, 200, 2);
  // Below 0 every later box of a class goes, touching or not.
  const std::vector<int> kept = nms_indices(d.boxes, d.scores, -0.1f, &d.classes);
  EXPECT_EQ(kept, greedy_nms(d.boxes, d.scores, -0.1f, &d.classes, 100000));
  EXPECT_EQ(kept.size(), 2u);
}

// A box with a finite corner and size but a far edge beyond the float range: its centre cannot
// be filed in a cell, so the pass must fall back to comparing with every kept box.
TEST(NmsTest, BoxesReachingPastTheFloatRangeAmongMany) {
  const float big = 3e38f;  // big + big is infinite
  std::vector<cv::Rect2f> boxes{{big, 0, big, 10}, {big, 1, big, 10}, {-big, -big, big, big}};
  for (int i = 0; i < 40; ++i) {
    boxes.emplace_back(static_cast<float>(i % 8) * 12.0f, static_cast<float>(i / 8) * 12.0f, 20.0f,
                       20.0f);
  }
  std::vector<float> scores;
  for (std::size_t i = 0; i < boxes.size(); ++i) scores.push_back(1.0f - 0.01f * i);
  for (float threshold : {0.0f, 0.2f, 0.45f, 0.9f}) {
    EXPECT_EQ(nms_indices(boxes, scores, threshold), greedy_nms(boxes, scores, threshold))
        << threshold;
  }
}

}  // namespace
}  // namespace framelens
