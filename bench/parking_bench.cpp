// Cost of detect_parking_lot beyond the parking model itself: the whole call against the bare
// YOLOv6::detect on the same frame with the real model, and the call's own work (lookup, locks,
// conversion) on a scripted detector that answers at once.
//
//   ./build/bench/parking_bench --benchmark_min_time=5
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "parking/detect_parking_lot.h"
#include "registry/configuration.h"
#include "testkit/scripted_backends.h"
#include "testkit/shared_files.h"
#include "testkit/temp_dir.h"

namespace framelens {
namespace {

namespace fs = std::filesystem;

constexpr int kModelCamera = 1;
constexpr int kScriptedCamera = 2;

// One library state with the real parking model laid out as parking_lot.onnx, and the sample
// frame; built on first use and kept for the whole run.
struct RealModel {
  RealModel() {
    const fs::path model = testing::shared_file("models/yolox_nano_yolov6io_416.onnx");
    const fs::path image = testing::shared_file("media/parking_cctv_qengineering.jpg");
    if (model.empty() || image.empty()) {
      error =
          "needs models/yolox_nano_yolov6io_416.onnx and media/parking_cctv_qengineering.jpg "
          "in " +
          testing::shared_dir().string();
      return;
    }
    frame = cv::imread(image.string(), cv::IMREAD_COLOR);
    fs::create_symlink(model, dir.path() / "parking_lot.onnx");
    const std::string folder = dir.path().string() + "/";
    if (updatecam(state, kModelCamera, false, false, false, true, folder.c_str()) != 1) {
      error = "the parking model did not load";
      return;
    }
    // One run up front: the first inference sets up the network's buffers, and a model whose
    // inference is not available shows here rather than inside a timed loop.
    try {
      std::vector<Boxf> warm_up;
      detector().detect(frame, warm_up, 0.5f, 0.45f, 100, 2);
    } catch (const std::exception& e) {
      error = std::string("the parking model cannot run: ") + e.what();
    }
  }
  ~RealModel() { testing::release_models(state); }
  YOLOv6& detector() { return *state.registry.at(kModelCamera).parking.model; }

  testing::TempDir dir;
  LibraryState state;
  cv::Mat frame;
  std::string error;
};

RealModel& real_model() {
  static RealModel instance;
  return instance;
}

struct Records {
  Records() {
    for (int j = 0; j < 10; ++j) pointers[j] = &storage[j];
  }
  ParkingRecord storage[10]{};
  ParkingRecord* pointers[10];
};

void BM_DetectParkingLot(benchmark::State& bench) {
  RealModel& m = real_model();
  if (!m.error.empty()) return bench.SkipWithError(m.error.c_str());
  Records records;
  int n = 0;
  for (auto _ : bench) {
    n = detect_parking_lot(m.state, m.frame, kModelCamera, records.pointers);
    benchmark::DoNotOptimize(n);
  }
  bench.counters["records"] = n;
}
BENCHMARK(BM_DetectParkingLot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareYolov6Detect(benchmark::State& bench) {
  RealModel& m = real_model();
  if (!m.error.empty()) return bench.SkipWithError(m.error.c_str());
  YOLOv6& detector = m.detector();
  std::size_t found = 0;
  for (auto _ : bench) {
    std::vector<Boxf> detections;
    detector.detect(m.frame, detections, 0.5f, 0.45f, 100, 2);
    found = detections.size();
    benchmark::DoNotOptimize(detections.data());
  }
  bench.counters["detections"] = static_cast<double>(found);
}
BENCHMARK(BM_BareYolov6Detect)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both, alternating within one loop so that a change of machine load touches both alike; the
// counters give the mean of each and the whole call's extra time in percent of the bare one.
void BM_WholeCallVersusBareDetectPaired(benchmark::State& bench) {
  RealModel& m = real_model();
  if (!m.error.empty()) return bench.SkipWithError(m.error.c_str());
  YOLOv6& detector = m.detector();
  Records records;
  using Clock = std::chrono::steady_clock;
  Clock::duration whole{}, bare{};
  bool whole_first = true;
  for (auto _ : bench) {
    for (int round = 0; round < 2; ++round) {
      const auto start = Clock::now();
      if (whole_first == (round == 0)) {
        benchmark::DoNotOptimize(
            detect_parking_lot(m.state, m.frame, kModelCamera, records.pointers));
        whole += Clock::now() - start;
      } else {
        std::vector<Boxf> detections;
        detector.detect(m.frame, detections, 0.5f, 0.45f, 100, 2);
        benchmark::DoNotOptimize(detections.data());
        bare += Clock::now() - start;
      }
    }
    whole_first = !whole_first;
  }
  const double iterations = static_cast<double>(bench.iterations());
  const double whole_ms = std::chrono::duration<double, std::milli>(whole).count() / iterations;
  const double bare_ms = std::chrono::duration<double, std::milli>(bare).count() / iterations;
  bench.counters["whole_ms"] = whole_ms;
  bench.counters["bare_ms"] = bare_ms;
  bench.counters["extra_percent"] = 100.0 * (whole_ms - bare_ms) / bare_ms;
}
BENCHMARK(BM_WholeCallVersusBareDetectPaired)->Unit(benchmark::kMillisecond)->UseRealTime();

// The call's own work, without inference: lookup under the registry lock, the pipeline mutex,
// and converting a full list (100 detections, the top-k) of which ten are written.
void BM_CallOverheadScriptedDetector(benchmark::State& bench) {
  LibraryState state;
  testing::ScriptedParkingBackend& backend =
      testing::install_scripted_parking_detector(state, kScriptedCamera);
  for (int i = 0; i < 100; ++i) {
    const float side = (i % 3 == 0) ? 40.0f : 80.0f;  // a third too small
    backend.script.fallback.push_back(
        testing::make_boxf(float(i), float(i), float(i) + side, float(i) + side, i % 80));
  }
  const cv::Mat frame(816, 1312, CV_8UC3, cv::Scalar::all(0));
  Records records;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(detect_parking_lot(state, frame, kScriptedCamera, records.pointers));
    // Keep the backend's call log from growing with the iterations.
    backend.script.calls.clear();
  }
  testing::release_models(state);
}
BENCHMARK(BM_CallOverheadScriptedDetector);

}  // namespace
}  // namespace framelens

BENCHMARK_MAIN();
