// Duplicate suppression across classes on crowds of candidates: the library's walk (spatial
// index above a few dozen boxes) against the plain walk that compares each candidate with every
// survivor, on the same boxes, and on the boxes of a real network (YOLOv4, random weights).
//
//   FRAMELENS_YOLOV4_WEIGHTS=yolov4_random.weights build/bench/suppression_bench
//
// Goals: under 1 ms for 1,000 boxes and under 5 ms for 20,000 (BM_Suppress/...).
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/darknet/detector.h"
#include "detect/overlap.h"
#include "testkit/scripted_backends.h"
#include "testkit/shared_files.h"
#include "testkit/temp_dir.h"

namespace framelens::bench {
namespace {

using testing::shared_file;
using testing::TempDir;

bbox_t box(unsigned x, unsigned y, unsigned w, unsigned h, unsigned cls) {
  return testing::make_box(x, y, w, h, cls, 0.5f);
}

// Boxes of five classes over a 1280x720 frame, sides 8 to 120 pixels: many overlaps and drops.
std::vector<bbox_t> scattered(int count) {
  std::mt19937 rng(static_cast<unsigned>(count));
  std::uniform_int_distribution<unsigned> x(0, 1240), y(0, 680), side(8, 120), cls(0, 4);
  static const unsigned kClasses[] = {0, 2, 7, 16, 24};
  std::vector<bbox_t> boxes;
  for (int i = 0; i < count; ++i) {
    boxes.push_back(box(x(rng), y(rng), side(rng), side(rng), kClasses[cls(rng)]));
  }
  return boxes;
}

// Small boxes, alternately persons and cars, none touching another: every box survives, so the
// plain walk compares every pair (its worst case).
std::vector<bbox_t> separate(int count) {
  std::vector<bbox_t> boxes;
  const int per_row = 200;
  for (int i = 0; i < count; ++i) {
    boxes.push_back(box(2 + static_cast<unsigned>(i % per_row) * 10,
                        2 + static_cast<unsigned>(i / per_row) * 12, 6, 8, i % 2 == 0 ? 0u : 2u));
  }
  return boxes;
}

// What a network with random weights gives: boxes of any size from a few pixels to the frame,
// anywhere, of any of the 80 classes.
std::vector<bbox_t> random_network(int count) {
  std::mt19937 rng(static_cast<unsigned>(count) + 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<unsigned> cls(0, 79);
  std::vector<bbox_t> boxes;
  for (int i = 0; i < count; ++i) {
    const auto w = static_cast<unsigned>(4 + 1000 * unit(rng) * unit(rng) * unit(rng));
    const auto h = static_cast<unsigned>(4 + 700 * unit(rng) * unit(rng) * unit(rng));
    boxes.push_back(box(static_cast<unsigned>(1280 * unit(rng)),
                        static_cast<unsigned>(720 * unit(rng)), w, h, cls(rng)));
  }
  return boxes;
}

std::vector<bbox_t> plain_walk(const std::vector<bbox_t>& detections) {
  std::vector<bbox_t> survivors;
  for (const bbox_t& candidate : detections) {
    bool dropped = false;
    for (const bbox_t& kept : survivors) {
      if (is_duplicate_of(candidate, kept)) {
        dropped = true;
        break;
      }
    }
    if (!dropped) survivors.push_back(candidate);
  }
  return survivors;
}

using Boxes = std::vector<bbox_t> (*)(int);
using Walk = std::vector<bbox_t> (*)(const std::vector<bbox_t>&);

void run(benchmark::State& state, const std::vector<bbox_t>& boxes, Walk walk) {
  std::size_t kept = 0;
  for (auto _ : state) {
    std::vector<bbox_t> survivors = walk(boxes);
    kept = survivors.size();
    benchmark::DoNotOptimize(survivors.data());
  }
  state.counters["boxes"] = static_cast<double>(boxes.size());
  state.counters["survivors"] = static_cast<double>(kept);
}

void BM_Suppress(benchmark::State& state, Boxes make) {
  run(state, make(static_cast<int>(state.range(0))), suppress_duplicates);
}
void BM_PlainWalk(benchmark::State& state, Boxes make) {
  run(state, make(static_cast<int>(state.range(0))), plain_walk);
}

#define FRAMELENS_SUPPRESSION_SETS(bench)                  \
  BENCHMARK_CAPTURE(bench, scattered, scattered)           \
      ->Arg(1000)                                          \
      ->Arg(20000)                                         \
      ->Unit(benchmark::kMicrosecond);                     \
  BENCHMARK_CAPTURE(bench, separate, separate)             \
      ->Arg(1000)                                          \
      ->Arg(20000)                                         \
      ->Unit(benchmark::kMicrosecond);                     \
  BENCHMARK_CAPTURE(bench, random_network, random_network) \
      ->Arg(1000)                                          \
      ->Arg(6300)                                          \
      ->Arg(22700)                                         \
      ->Unit(benchmark::kMicrosecond)

FRAMELENS_SUPPRESSION_SETS(BM_Suppress);
FRAMELENS_SUPPRESSION_SETS(BM_PlainWalk);

// YOLOv4 with random weights on dog.jpg at 1280x720, at 320 or 608 input: boxes of every
// size all over the frame, thousands after the detector's own suppression within each class.
// The weights come from $FRAMELENS_YOLOV4_WEIGHTS (tools/gen_darknet_weights.py of the shared
// folder writes them; bench/run.sh does).
const std::vector<bbox_t>& random_yolov4(int input) {
  static std::map<int, std::vector<bbox_t>> boxes;
  auto found = boxes.find(input);
  if (found != boxes.end()) return found->second;
  std::vector<bbox_t>& made = boxes[input];
  const char* weights = std::getenv("FRAMELENS_YOLOV4_WEIGHTS");
  const auto cfg = shared_file("models/yolov4.cfg");
  const auto photo = shared_file("media/dog.jpg");
  if (!weights || !*weights || cfg.empty() || photo.empty()) return made;
  TempDir dir;
  const auto sized = dir.path() / "yolov4.cfg";
  {
    std::ifstream in(cfg);
    std::ofstream out(sized);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("width=", 0) == 0) line = "width=" + std::to_string(input);
      if (line.rfind("height=", 0) == 0) line = "height=" + std::to_string(input);
      out << line << '\n';
    }
  }
  Detector detector(sized.string(), weights);
  cv::Mat frame;
  cv::resize(cv::imread(photo.string(), cv::IMREAD_COLOR), frame, cv::Size(1280, 720));
  made = detector.detect(frame, 0.25f);
  return made;
}

// Argument: network input (320 or 608); 0 in the second argument is the plain walk.
void BM_RandomYolov4(benchmark::State& state) {
  const std::vector<bbox_t>& boxes = random_yolov4(static_cast<int>(state.range(0)));
  if (boxes.empty()) {
    state.SkipWithError(
        "needs FRAMELENS_YOLOV4_WEIGHTS (random yolov4 weights) and the shared "
        "yolov4.cfg and dog.jpg");
    return;
  }
  run(state, boxes, state.range(1) == 0 ? plain_walk : suppress_duplicates);
}
BENCHMARK(BM_RandomYolov4)
    ->ArgNames({"input", "library"})
    ->ArgsProduct({{320, 608}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace framelens::bench

BENCHMARK_MAIN();
