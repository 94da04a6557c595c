// Cost of Detector::detect beyond the network itself: the whole call on a 1280x720 frame against a
// bare cv::dnn forward of the same network on the same input blob, for the real yolo-fastest-1.1-xl
// and for yolov4.cfg with random weights (thousands of candidate boxes per frame); and the pieces
// of the call on their own (input preparation, decoding with suppression).
//
// The yolov4 weights are not shipped (245 MB); generate a file of the right size first:
//   python3 ../shared/tools/gen_darknet_weights.py ../shared/models/yolov4.cfg
//   /tmp/yolov4_random.weights
//   ./build/bench/detector_bench --benchmark_min_time=5
// FRAMELENS_YOLOV4_WEIGHTS names another weights file for yolov4.cfg.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/boxes/nms.h"
#include "components/darknet/darknet_cfg.h"
#include "components/darknet/darknet_input.h"
#include "components/darknet/detector.h"
#include "components/darknet/yolo_decode.h"
#include "testkit/shared_files.h"

namespace framelens {
namespace {

namespace fs = std::filesystem;

constexpr float kThreshold = 0.25f;  // what detect() of the library passes

struct ModelFiles {
  const char* name;
  fs::path cfg;
  fs::path weights;
};

ModelFiles model_files(const std::string& name) {
  if (name == "yolo-fastest-1.1-xl") {
    return {"yolo-fastest-1.1-xl", testing::shared_file("models/yolo-fastest-1.1-xl.cfg"),
            testing::shared_file("models/yolo-fastest-1.1-xl.weights")};
  }
  const char* env = std::getenv("FRAMELENS_YOLOV4_WEIGHTS");
  fs::path weights = env ? fs::path(env) : fs::path("/tmp/yolov4_random.weights");
  if (!fs::exists(weights)) weights.clear();
  return {"yolov4", testing::shared_file("models/yolov4.cfg"), weights};
}

// A Detector and a bare network read from the same files, the 1280x720 frame, and the input blob
// of that frame made the usual way. Built on first use, kept for the run.
struct Bench {
  explicit Bench(const std::string& model) {
    const ModelFiles files = model_files(model);
    const fs::path image = testing::shared_file("media/dog.jpg");
    if (files.cfg.empty() || files.weights.empty() || image.empty()) {
      error = "needs " + std::string(files.name) + " cfg and weights and media/dog.jpg (for " +
              "yolov4: generate /tmp/yolov4_random.weights with gen_darknet_weights.py)";
      return;
    }
    cv::resize(cv::imread(image.string(), cv::IMREAD_COLOR), frame, cv::Size(1280, 720));
    try {
      detector = std::make_unique<Detector>(files.cfg.string(), files.weights.string());
      const DarknetNetwork plan = read_darknet_cfg(files.cfg.string());
      net_size = cv::Size(plan.width, plan.height);
      net = cv::dnn::readNetFromDarknet(files.cfg.string(), files.weights.string());
      net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
      net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
      names = net.getUnconnectedOutLayersNames();
      blob = cv::dnn::blobFromImage(frame, 1 / 255.0, net_size, cv::Scalar(), true, false);
      // First runs set up the networks' buffers outside the timed loops.
      detections = detector->detect(frame, kThreshold).size();
      forward();
    } catch (const std::exception& e) {
      error = std::string("cannot run ") + files.name + ": " + e.what();
    }
  }

  void forward() {
    net.setInput(blob);
    net.forward(outputs, names);
  }

  std::unique_ptr<Detector> detector;
  cv::dnn::Net net;
  cv::Size net_size;
  std::vector<std::string> names;
  std::vector<cv::Mat> outputs;
  cv::Mat frame;
  cv::Mat blob;
  std::size_t detections = 0;
  std::string error;
};

Bench& bench_for(const std::string& model) {
  static Bench xl("yolo-fastest-1.1-xl");
  if (model == "yolo-fastest-1.1-xl") return xl;
  static Bench yolov4("yolov4");
  return yolov4;
}

void BM_DetectorDetect(benchmark::State& state, const std::string& model) {
  Bench& b = bench_for(model);
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  std::size_t found = 0;
  for (auto _ : state) {
    const std::vector<bbox_t> boxes = b.detector->detect(b.frame, kThreshold);
    found = boxes.size();
    benchmark::DoNotOptimize(boxes.data());
  }
  state.counters["boxes"] = static_cast<double>(found);
}

void BM_BareForward(benchmark::State& state, const std::string& model) {
  Bench& b = bench_for(model);
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  for (auto _ : state) {
    b.forward();
    benchmark::DoNotOptimize(b.outputs.data());
  }
}

// Both alternating in one loop, so that a change of machine load touches both alike; the
// counters give the mean of each and the detector's cost relative to the bare forward.
void BM_DetectVersusForwardPaired(benchmark::State& state, const std::string& model) {
  Bench& b = bench_for(model);
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  using Clock = std::chrono::steady_clock;
  Clock::duration detect{}, forward{};
  bool detect_first = true;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      const auto start = Clock::now();
      if (detect_first == (round == 0)) {
        const std::vector<bbox_t> boxes = b.detector->detect(b.frame, kThreshold);
        benchmark::DoNotOptimize(boxes.data());
        detect += Clock::now() - start;
      } else {
        b.forward();
        benchmark::DoNotOptimize(b.outputs.data());
        forward += Clock::now() - start;
      }
    }
    detect_first = !detect_first;
  }
  const double n = static_cast<double>(state.iterations());
  const double detect_ms = std::chrono::duration<double, std::milli>(detect).count() / n;
  const double forward_ms = std::chrono::duration<double, std::milli>(forward).count() / n;
  state.counters["detect_ms"] = detect_ms;
  state.counters["forward_ms"] = forward_ms;
  state.counters["ratio"] = detect_ms / forward_ms;
}

// Decoding and suppression of one frame's outputs, without the network.
void BM_DecodeAndSuppress(benchmark::State& state, const std::string& model) {
  Bench& b = bench_for(model);
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  b.forward();
  YoloCandidates candidates;
  std::size_t found = 0;
  for (auto _ : state) {
    candidates.clear();
    for (const cv::Mat& rows : b.outputs) {
      collect_yolo_candidates(rows, kThreshold, b.frame.size(), candidates);
    }
    const std::vector<bbox_t> boxes = select_detections(candidates, b.frame.size());
    found = boxes.size();
    benchmark::DoNotOptimize(boxes.data());
  }
  state.counters["candidates"] = static_cast<double>(candidates.size());
  state.counters["boxes"] = static_cast<double>(found);
}

// Input preparation of a 1280x720 BGR frame: the kept-buffer path against blobFromImage.
void BM_PrepareInput(benchmark::State& state) {
  const cv::Size net_size(static_cast<int>(state.range(0)), static_cast<int>(state.range(0)));
  cv::Mat frame(720, 1280, CV_8UC3);
  cv::randu(frame, 0, 256);
  DarknetInput input(net_size);
  for (auto _ : state) benchmark::DoNotOptimize(input.prepare(frame).data);
}
BENCHMARK(BM_PrepareInput)->Arg(320)->Arg(608)->Unit(benchmark::kMicrosecond);

void BM_BlobFromImage(benchmark::State& state) {
  const cv::Size net_size(static_cast<int>(state.range(0)), static_cast<int>(state.range(0)));
  cv::Mat frame(720, 1280, CV_8UC3);
  cv::randu(frame, 0, 256);
  for (auto _ : state) {
    const cv::Mat blob = cv::dnn::blobFromImage(frame, 1 / 255.0, net_size, cv::Scalar(), true);
    benchmark::DoNotOptimize(blob.data);
  }
}
BENCHMARK(BM_BlobFromImage)->Arg(320)->Arg(608)->Unit(benchmark::kMicrosecond);

// Class-aware suppression of n small boxes scattered over a 1280x720 frame in a few classes, as
// a random-weight network gives them.
void BM_ClassAwareNms(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::mt19937 random(7);
  std::uniform_real_distribution<float> x(0.0f, 1280.0f), y(0.0f, 720.0f), side(4.0f, 120.0f),
      score(0.25f, 1.0f);
  std::uniform_int_distribution<int> cls(0, 5);
  std::vector<cv::Rect2f> boxes;
  std::vector<float> scores;
  std::vector<int> classes;
  for (std::size_t i = 0; i < n; ++i) {
    boxes.emplace_back(x(random), y(random), side(random), side(random));
    scores.push_back(score(random));
    classes.push_back(cls(random));
  }
  std::size_t kept = 0;
  for (auto _ : state) {
    const std::vector<int> survivors = nms_indices(boxes, scores, kDarknetNmsIou, &classes);
    kept = survivors.size();
    benchmark::DoNotOptimize(survivors.data());
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_ClassAwareNms)->Arg(1000)->Arg(5000)->Arg(15000)->Unit(benchmark::kMicrosecond);

const int registered = [] {
  for (const char* model : {"yolo-fastest-1.1-xl", "yolov4"}) {
    const std::string m = model;
    benchmark::RegisterBenchmark(("BM_DetectorDetect/" + m).c_str(), BM_DetectorDetect, m)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_BareForward/" + m).c_str(), BM_BareForward, m)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_DetectVersusForwardPaired/" + m).c_str(),
                                 BM_DetectVersusForwardPaired, m)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_DecodeAndSuppress/" + m).c_str(), BM_DecodeAndSuppress, m)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  return 0;
}();

}  // namespace
}  // namespace framelens

BENCHMARK_MAIN();
