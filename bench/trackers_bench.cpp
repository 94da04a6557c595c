// Cost of the two box trackers on HD frames: FlowTracker::seed (what detect pays on every
// tracked frame), seed + advance (the frame after each priming), chained advances, and
// KalmanTracker::track with a crowd of moving faces.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "components/tracking/flow_tracker.h"
#include "components/tracking/kalman_tracker.h"

namespace framelens {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// A BGR texture with structure at several scales, larger than a frame so that frames can be
// cut out of it at any shift up to 40 px.
cv::Mat make_scene() {
  cv::RNG rng(7);
  cv::Mat coarse(kHeight / 16 + 8, kWidth / 16 + 8, CV_8UC3);
  rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
  cv::Mat scene;
  cv::resize(coarse, scene, cv::Size(kWidth + 80, kHeight + 80), 0, 0, cv::INTER_CUBIC);
  cv::Mat fine(scene.size(), CV_8UC3);
  rng.fill(fine, cv::RNG::NORMAL, 0, 25);
  scene += fine;
  cv::GaussianBlur(scene, scene, cv::Size(0, 0), 1.0);
  return scene;
}

cv::Mat frame_at(const cv::Mat& scene, int dx, int dy) {
  return scene(cv::Rect(40 - dx, 40 - dy, kWidth, kHeight)).clone();
}

std::vector<bbox_t> grid_boxes(int count) {
  std::vector<bbox_t> boxes;
  for (int i = 0; i < count; ++i) {
    bbox_t box;
    box.x = static_cast<unsigned>(20 + (i % 10) * 120);
    box.y = static_cast<unsigned>(20 + (i / 10 % 6) * 110);
    box.width = 80;
    box.height = 90;
    box.serial = static_cast<unsigned>(i);
    boxes.push_back(box);
  }
  return boxes;
}

void BM_FlowSeed(benchmark::State& state) {
  const cv::Mat frame = frame_at(make_scene(), 0, 0);
  const std::vector<bbox_t> boxes = grid_boxes(20);
  FlowTracker tracker;
  for (auto _ : state) tracker.seed(frame, boxes);
}
BENCHMARK(BM_FlowSeed)->Unit(benchmark::kMillisecond);

void BM_FlowSeedAndAdvance(benchmark::State& state) {
  const cv::Mat scene = make_scene();
  const cv::Mat first = frame_at(scene, 0, 0);
  const cv::Mat second = frame_at(scene, 5, -3);
  const std::vector<bbox_t> boxes = grid_boxes(static_cast<int>(state.range(0)));
  FlowTracker tracker;
  std::size_t followed = 0;
  for (auto _ : state) {
    tracker.seed(first, boxes);
    followed = tracker.advance(second).size();
  }
  state.counters["followed"] = static_cast<double>(followed);
}
BENCHMARK(BM_FlowSeedAndAdvance)->Arg(1)->Arg(20)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_FlowChainedAdvance(benchmark::State& state) {
  const cv::Mat scene = make_scene();
  const cv::Mat frames[2] = {frame_at(scene, 0, 0), frame_at(scene, 3, 2)};
  FlowTracker tracker;
  tracker.seed(frames[0], grid_boxes(20));
  int next = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tracker.advance(frames[next]));
    next ^= 1;
  }
}
BENCHMARK(BM_FlowChainedAdvance)->Unit(benchmark::kMillisecond);

void BM_KalmanTrack(benchmark::State& state) {
  const int faces = static_cast<int>(state.range(0));
  KalmanTracker::Clock::time_point now{};
  KalmanTracker tracker(1000, 3, 40.0f, 10000, 10000, [&now] { return now; });
  std::vector<bbox_t> boxes = grid_boxes(faces);
  unsigned step = 0;
  for (auto _ : state) {
    now += std::chrono::milliseconds(40);
    ++step;
    for (bbox_t& box : boxes) box.x = 20 + (box.serial % 10) * 120 + (step % 20);
    benchmark::DoNotOptimize(tracker.track(boxes));
  }
}
BENCHMARK(BM_KalmanTrack)->Arg(9)->Arg(60)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace framelens

BENCHMARK_MAIN();
