// What detect adds to the detector it wraps: the overlap suppression of many boxes, detect's
// whole work on a frame with the inference replaced by the real network's boxes for that frame,
// the track-id bookkeeping, and, for scale, the bare detector and the whole detect call on the
// same 1280x720 frame.
//
//   build/bench/detect_bench --benchmark_min_time=2
//
// The figure to watch: (BM_DetectOwnWork + BM_TrackIdBookkeeping) / BM_BareDetector, under 1 %.
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/darknet/detector.h"
#include "detect/detect.h"
#include "detect/detect_output.h"
#include "detect/overlap.h"
#include "registry/configuration.h"
#include "testkit/scripted_backends.h"
#include "testkit/shared_files.h"
#include "testkit/temp_dir.h"

namespace framelens {
namespace {

using testing::make_box;
using testing::shared_file;

// Networks by benchmark argument.
const char* const kNetworks[] = {"yolo-fastest-1.1", "yolo-fastest-1.1-xl"};

struct Network {
  std::filesystem::path cfg;
  std::filesystem::path weights;
  bool present() const { return !cfg.empty() && !weights.empty(); }
};

Network network(int index) {
  const std::string name = kNetworks[index];
  return {shared_file("models/" + name + ".cfg"), shared_file("models/" + name + ".weights")};
}

// dog.jpg scaled to 1280x720, or an empty frame when the media are absent.
const cv::Mat& bench_frame() {
  static const cv::Mat frame = [] {
    const auto path = shared_file("media/dog.jpg");
    cv::Mat image;
    if (!path.empty()) image = cv::imread(path.string(), cv::IMREAD_COLOR);
    if (!image.empty()) cv::resize(image, image, cv::Size(1280, 720));
    return image;
  }();
  return frame;
}

struct Records {
  Records() : storage(kDetectionRecords), pointers(kDetectionRecords) {
    for (std::size_t i = 0; i < storage.size(); ++i) pointers[i] = &storage[i];
  }
  std::vector<DetectionRecord> storage;
  std::vector<DetectionRecord*> pointers;
};

// 600 boxes of four classes scattered over a 1280x720 frame (many overlaps, many drops).
std::vector<bbox_t> scattered_boxes() {
  std::mt19937 rng(600);
  std::uniform_int_distribution<unsigned> x(0, 1200), y(0, 650), size(10, 200), cls(0, 3);
  static const unsigned kClasses[] = {0, 2, 7, 16};
  std::vector<bbox_t> boxes;
  for (int i = 0; i < 600; ++i)
    boxes.push_back(make_box(x(rng), y(rng), size(rng), size(rng), kClasses[cls(rng)]));
  return boxes;
}

// 600 small boxes on a grid, alternating a person and a car, none touching: every box
// survives and every pair runs through all the rules (the quadratic worst case).
std::vector<bbox_t> separate_boxes() {
  std::vector<bbox_t> boxes;
  for (unsigned i = 0; i < 600; ++i) {
    boxes.push_back(make_box(2 + (i % 40) * 32, 2 + (i / 40) * 48, 20, 30, i % 2 == 0 ? 0u : 2u));
  }
  return boxes;
}

void BM_Suppress600(benchmark::State& state, std::vector<bbox_t> (*make_boxes)()) {
  const std::vector<bbox_t> boxes = make_boxes();
  std::size_t kept = 0;
  for (auto _ : state) {
    std::vector<bbox_t> survivors = suppress_duplicates(boxes);
    kept = survivors.size();
    benchmark::DoNotOptimize(survivors.data());
  }
  state.counters["survivors"] = static_cast<double>(kept);
}
BENCHMARK_CAPTURE(BM_Suppress600, scattered, scattered_boxes)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Suppress600, separate, separate_boxes)->Unit(benchmark::kMicrosecond);

void BM_BareDetector(benchmark::State& state) {
  const Network net = network(static_cast<int>(state.range(0)));
  if (!net.present() || bench_frame().empty()) {
    state.SkipWithError("shared models or media absent");
    return;
  }
  state.SetLabel(kNetworks[state.range(0)]);
  Detector detector(net.cfg.string(), net.weights.string());
  std::size_t found = 0;
  for (auto _ : state) {
    std::vector<bbox_t> boxes = detector.detect(bench_frame(), 0.25f);
    found = boxes.size();
    benchmark::DoNotOptimize(boxes.data());
  }
  state.counters["boxes"] = static_cast<double>(found);
}
BENCHMARK(BM_BareDetector)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DetectCall(benchmark::State& state) {
  const Network net = network(static_cast<int>(state.range(0)));
  if (!net.present() || bench_frame().empty()) {
    state.SkipWithError("shared models or media absent");
    return;
  }
  state.SetLabel(kNetworks[state.range(0)]);
  testing::TempDir dir;
  testing::lay_out_darknet(dir.path(), net.cfg, net.weights);
  LibraryState library;
  {
    testing::ScopedCurrentDir cwd(dir.path());
    if (updatecam(library, 1, true, false, false, false, "") != 1) {
      state.SkipWithError("the detector did not load");
      return;
    }
  }
  Records records;
  int written = 0;
  for (auto _ : state) {
    written = detect(library, bench_frame(), 1, records.pointers.data());
    benchmark::DoNotOptimize(records.storage.data());
  }
  state.counters["records"] = written;
  testing::release_models(library);
}
BENCHMARK(BM_DetectCall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// detect with the inference replaced by a scripted detector that returns the real network's
// boxes for this frame: lookup, pipeline lock, suppression, fold and output. Argument 2 stands
// for 600 scattered boxes instead.
void BM_DetectOwnWork(benchmark::State& state) {
  std::vector<bbox_t> boxes;
  if (state.range(0) < 2) {
    const Network net = network(static_cast<int>(state.range(0)));
    if (!net.present() || bench_frame().empty()) {
      state.SkipWithError("shared models or media absent");
      return;
    }
    state.SetLabel(std::string(kNetworks[state.range(0)]) + " boxes");
    boxes = Detector(net.cfg.string(), net.weights.string()).detect(bench_frame(), 0.25f);
  } else {
    state.SetLabel("600 scattered boxes");
    boxes = scattered_boxes();
  }
  const cv::Mat frame =
      bench_frame().empty() ? cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(90)) : bench_frame();
  LibraryState library;
  testing::install_scripted_detector(library, 1).script.fallback = boxes;
  Records records;
  int written = 0;
  for (auto _ : state) {
    written = detect(library, frame, 1, records.pointers.data());
    benchmark::DoNotOptimize(records.storage.data());
  }
  state.counters["boxes"] = static_cast<double>(boxes.size());
  state.counters["records"] = written;
  testing::release_models(library);
}
BENCHMARK(BM_DetectOwnWork)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The tracking stage without the flow: the copy handed to tracking_id, the track ids from the
// detector's history, and the packing, on the real network's survivors of the frame.
void BM_TrackIdBookkeeping(benchmark::State& state) {
  const Network net = network(static_cast<int>(state.range(0)));
  if (!net.present() || bench_frame().empty()) {
    state.SkipWithError("shared models or media absent");
    return;
  }
  state.SetLabel(kNetworks[state.range(0)]);
  std::vector<bbox_t> survivors = suppress_duplicates(
      Detector(net.cfg.string(), net.weights.string()).detect(bench_frame(), 0.25f));
  fold_truck_into_car(survivors);
  Detector tracker(std::make_unique<testing::ScriptedDetectorBackend>());
  try {
    tracker.tracking_id(survivors, true, 5, 40);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  for (auto _ : state) {
    std::vector<bbox_t> tracked = tracker.tracking_id(survivors, true, 5, 40);
    for (bbox_t& b : tracked) b.track_id = pack_track_id(b.class_id, b.track_id);
    benchmark::DoNotOptimize(tracked.data());
  }
  state.counters["boxes"] = static_cast<double>(survivors.size());
}
BENCHMARK(BM_TrackIdBookkeeping)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace framelens

BENCHMARK_MAIN();
