// The darknet networks on both engines, side by side in one run: cv::dnn's forward, the XNNPACK
// engine's forward, and the engine's whole detect call on a 1280x720 frame (input, forward,
// [yolo] rows, decoding), interleaved in blocks of five calls at 1 thread and at every core, with
// the load average of the machine before each figure.
//
//   python3 ../shared/tools/gen_darknet_weights.py ../shared/models/yolov4.cfg
//   /tmp/yolov4_random.weights
//   ./build/bench/darknet_engines_bench [--rounds N] [--yolov4-weights FILE] [--only NAME]
//       [--threads N (default: 1, then every core)]
//   ./build/bench/darknet_engines_bench --cameras 16 [--only yolov4] [--seconds S] [--rounds N]
//   ./build/bench/darknet_engines_bench --profile 15 [--only NAME] [--rounds N]
//       (the engine's forward step by step on 15 threads: time per kind, the slowest steps)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/engines/step_profile.h"
#include "bench/side_by_side.h"
#include "components/darknet/darknet_backend.h"
#include "components/darknet/darknet_engine_net.h"
#include "components/darknet/darknet_graph.h"
#include "components/darknet/darknet_input.h"
#include "components/runtime/shared_model_cache.h"
#include "components/xnnpack/nhwc_network.h"
#include "components/xnnpack/thread_policy.h"
#include "testkit/shared_files.h"

namespace framelens {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using namespace bench;  // the helpers every side-by-side bench shares (side_by_side.h)

void run_model(const std::string& name, const fs::path& cfg, const fs::path& weights, int rounds,
               const std::vector<int>& thread_counts) {
  const DarknetFiles files = open_darknet_files(cfg.string(), weights.string());
  if (!files.lowering.mapped()) {
    std::printf("%s: not on the engine: %s\n", name.c_str(), files.lowering.refusal.c_str());
    return;
  }
  cv::dnn::Net opencv = cv::dnn::readNetFromDarknet(cfg.string(), weights.string());
  DarknetEngineNet engine(files);
  DarknetInstance detector(files, InferenceTarget::cpu(), true);
  cv::Mat frame = cv::imread(testing::shared_file("media/dog.jpg").string());
  if (frame.empty()) {
    frame.create(720, 1280, CV_8UC3);
    cv::randu(frame, 0, 256);
  }
  cv::resize(frame, frame, {1280, 720});
  DarknetInput input({files.plan.width, files.plan.height});
  const cv::Mat blob = input.prepare(frame).clone();
  input.prepare_channels_last(frame, engine.input());
  const std::vector<std::string> outputs = opencv.getUnconnectedOutLayersNames();
  std::vector<cv::Mat> results;

  for (const int threads : thread_counts) {
    use_threads(threads);
    const std::string load_before = load_average();
    std::vector<double> cv_times;
    std::vector<double> engine_times;
    std::vector<double> detect_times;
    // The kinds of call take turns in blocks: OpenCV's workers keep spinning a while after its
    // forward, so a forward timed right after one of OpenCV's finds the cores still taken.
    const int block = 5;
    const int warmup = 2;
    for (int done = -warmup, count = warmup; done < rounds;
         done += count, count = std::min(block, rounds - done)) {
      const auto time_calls = [&](std::vector<double>& times, auto&& call) {
        for (int i = 0; i < count; ++i) {
          const double ms = milliseconds(call);
          if (done >= 0) times.push_back(ms);
        }
      };
      time_calls(cv_times, [&] {
        opencv.setInput(blob);
        opencv.forward(results, outputs);
      });
      time_calls(engine_times, [&] { engine.run(); });
      time_calls(detect_times, [&] { detector.detect(frame, 0.25f); });
    }
    const double cv_ms = median(cv_times);
    const double engine_ms = median(engine_times);
    const double detect_ms = median(detect_times);
    std::printf(
        "%-20s %2d thread(s): OpenCV forward %8.2f ms, XNNPACK forward %8.2f ms (%.2fx faster), "
        "XNNPACK detect %8.2f ms (%.3f x its forward); %d rounds; engine's cap on threads at "
        "the end %zu; load average %s before, %s after\n",
        name.c_str(), threads, cv_ms, engine_ms, cv_ms / engine_ms, detect_ms,
        detect_ms / engine_ms, rounds, nhwc::engine_thread_cap(), load_before.c_str(),
        load_average().c_str());
    std::fflush(stdout);
  }
  nhwc::set_engine_thread_limit(0);
}

// The first step of the forward after the input written before run() (the pool's workers asleep
// since the forward before) and after an input written by a fill on the forward's threads (the
// workers woken by it), forwards of each kind in turn, `rounds` of each.
void print_first_step(nhwc::Network& network, const std::string& name, int threads, int rounds) {
  nhwc::set_engine_thread_limit(static_cast<std::size_t>(threads));
  const std::string load_before = load_average();
  network.run();  // the pool of this size set up
  std::vector<double> first_step[2];
  const std::vector<float> written(network.input(),
                                   network.input() + network.input_shape().elements());
  struct Copy {
    const std::vector<float>* from;
    float* to;
    std::size_t stripes;
  } copy{&written, network.input(), 1};
  std::size_t kind = 0;
  bool first = true;
  network.set_step_observer([&](const char*, const std::string&, double ms) {
    if (first) first_step[kind].push_back(ms);
    first = false;
  });
  for (int round = 0; round < rounds; ++round) {
    for (kind = 0; kind < 2; ++kind) {
      first = true;
      if (kind == 0) {
        std::copy(written.begin(), written.end(), network.input());
        network.run();
        continue;
      }
      network.run([&](const nhwc::HostOp::Parallel& parallel, std::size_t leased) {
        copy.stripes = leased;
        parallel.run(
            leased,
            [](void* context, std::size_t i) {
              const Copy& c = *static_cast<const Copy*>(context);
              const std::size_t n = c.from->size();
              std::copy(c.from->begin() + static_cast<std::ptrdiff_t>(i * n / c.stripes),
                        c.from->begin() + static_cast<std::ptrdiff_t>((i + 1) * n / c.stripes),
                        c.to + i * n / c.stripes);
            },
            &copy);
      });
    }
  }
  network.set_step_observer({});
  std::printf(
      "\n%s, %d threads: first step %.3f ms after the input written before the forward, %.3f ms "
      "after a fill on the forward's threads (medians of %d); load average %s before, %s after\n",
      name.c_str(), threads, median(first_step[0]), median(first_step[1]), rounds,
      load_before.c_str(), load_average().c_str());
  std::fflush(stdout);
  nhwc::set_engine_thread_limit(0);
}

// The engine's forward of the network on `threads` threads, each step timed through the
// network's step observer (engines/step_profile.h).
void print_profile(const std::string& name, const fs::path& cfg, const fs::path& weights,
                   int threads, int rounds) {
  const DarknetFiles files = open_darknet_files(cfg.string(), weights.string());
  if (!files.lowering.mapped()) {
    std::printf("%s: not on the engine: %s\n", name.c_str(), files.lowering.refusal.c_str());
    return;
  }
  const std::vector<unsigned char> bytes = files.weights->read_prefix(files.weights_needed);
  std::int32_t version[2] = {0, 0};
  std::memcpy(version, bytes.data(), sizeof version);
  std::vector<float> parameters(static_cast<std::size_t>(files.plan.parameter_floats));
  std::memcpy(parameters.data(),
              bytes.data() + darknet_weights_header_bytes(version[0], version[1]),
              parameters.size() * sizeof(float));
  const DarknetGraph graph = build_darknet_graph(files.lowering, files.plan, parameters.data());
  nhwc::Network network(graph.graph, name, kMostDarknetActivationBytes);
  print_network_profile(network, graph.graph, name, threads, rounds, 20);
  print_first_step(network, name, threads, rounds);
}

// `cameras` cameras on one network (one shared pool, as updatecam gives them), each calling
// detect as fast as it can for `seconds`, on each engine in turn, `rounds` times: frames per
// second of all cameras together and the process's resident memory at the end of the window.
void run_cameras(const fs::path& cfg, const fs::path& weights, int cameras, double seconds,
                 int rounds) {
  cv::Mat frame = cv::imread(testing::shared_file("media/dog.jpg").string());
  cv::resize(frame, frame, {1280, 720});
  for (int round = 0; round < rounds; ++round) {
    for (const bool opencv : {false, true}) {
      set_engine(opencv);
      const std::string load_before = load_average();
      double fps = 0.0;
      double rss = 0.0;
      std::string engine;
      {
        SharedModelCache cache;
        std::vector<std::unique_ptr<DarknetBackend>> backends;
        for (int c = 0; c < cameras; ++c) {
          backends.push_back(std::make_unique<DarknetBackend>(cfg.string(), weights.string(),
                                                              InferenceTarget::cpu(), &cache));
        }
        engine = backends.front()->engine().xnnpack ? "XNNPACK" : "OpenCV";
        std::atomic<bool> counting{false};
        std::atomic<bool> stop{false};
        std::atomic<long> calls{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < cameras; ++c) {
          threads.emplace_back([&, c] {
            for (int warm = 0; warm < 2; ++warm)
              backends[static_cast<std::size_t>(c)]->detect(frame, 0.25f);
            while (!stop) {
              backends[static_cast<std::size_t>(c)]->detect(frame, 0.25f);
              if (counting) ++calls;
            }
          });
        }
        // Every camera past its warm-up calls before the window opens.
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
        counting = true;
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        counting = false;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        fps = static_cast<double>(calls) / elapsed;
        rss = static_cast<double>(resident_kib()) / 1024.0;
        stop = true;
        for (std::thread& t : threads) t.join();
      }
      std::printf(
          "%d cameras on %-7s round %d: %6.2f frames/s, resident %6.0f MB; load average %s "
          "before, %s after\n",
          cameras, engine.c_str(), round + 1, fps, rss, load_before.c_str(),
          load_average().c_str());
      std::fflush(stdout);
    }
  }
  set_engine(false);
}

}  // namespace
}  // namespace framelens

int main(int argc, char** argv) {
  int rounds = 10;
  std::string yolov4_weights = "/tmp/yolov4_random.weights";
  std::string only;
  int cameras = 0;
  int profile = 0;
  double seconds = 20.0;
  std::vector<int> threads = {1, static_cast<int>(std::thread::hardware_concurrency())};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--yolov4-weights") == 0) yolov4_weights = argv[i + 1];
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--cameras") == 0) cameras = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--profile") == 0) profile = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--threads") == 0) threads = {std::max(1, std::atoi(argv[i + 1]))};
  }
  if (!framelens::nhwc::engine_available()) {
    std::printf("the XNNPACK engine is not available: %s\n",
                framelens::nhwc::engine_unavailable_reason().c_str());
    return 1;
  }
  using framelens::testing::shared_file;
  if (cameras > 0) {
    const bool yolov4 = only != "yolo-fastest-1.1-xl";
    framelens::run_cameras(
        yolov4 ? shared_file("models/yolov4.cfg") : shared_file("models/yolo-fastest-1.1-xl.cfg"),
        yolov4 ? std::filesystem::path(yolov4_weights)
               : shared_file("models/yolo-fastest-1.1-xl.weights"),
        cameras, seconds, std::max(1, rounds));
    return 0;
  }
  if (profile > 0) {
    const bool yolov4 = only == "yolov4";
    framelens::print_profile(
        yolov4 ? "yolov4 608" : "yolo-fastest-1.1-xl",
        yolov4 ? shared_file("models/yolov4.cfg") : shared_file("models/yolo-fastest-1.1-xl.cfg"),
        yolov4 ? std::filesystem::path(yolov4_weights)
               : shared_file("models/yolo-fastest-1.1-xl.weights"),
        profile, rounds);
    return 0;
  }
  if (only.empty() || only == "yolo-fastest-1.1-xl") {
    framelens::run_model("yolo-fastest-1.1-xl", shared_file("models/yolo-fastest-1.1-xl.cfg"),
                         shared_file("models/yolo-fastest-1.1-xl.weights"), rounds, threads);
  }
  if (only.empty() || only == "yolov4") {
    if (!std::filesystem::exists(yolov4_weights)) {
      std::printf("yolov4: no weights at %s (see the header of this file)\n",
                  yolov4_weights.c_str());
    } else {
      framelens::run_model("yolov4 608", shared_file("models/yolov4.cfg"), yolov4_weights,
                           std::max(3, rounds / 3), threads);
    }
  }
  return 0;
}
