// The two engines side by side on the ONNX networks, interleaved in one run so that load from
// other processes falls on both alike, with `uptime`'s load average beside every figure:
//
//   forward   the bare forward of each network on the same letterboxed input at 1 and 4
//             threads: OpenCV 4.6 (cv::dnn), XNNPACK (our engine), and ONNX Runtime when
//             --ort names the helper (bench/engines/ort_forward.js, onnxruntime-node from npm,
//             the reference only); then detect per call on the XNNPACK engine
//   throughput  1 .. 2 x cores cameras, each its own thread calling detect on one shared
//             backend (kept for every window, as a host keeps it) for a window: frames per
//             second, median and p99 call time, per engine; beside them as many bare XNNPACK
//             streams (each its own network, a forward on a ready input, on the engine's same
//             thread policy). Each round takes OpenCV's window, then the bare streams' and
//             XNNPACK's back to back in alternating order; XNNPACK / bare is the median of the
//             rounds' pairs with its spread, and rounds go on (up to three times
//             --throughput-rounds) while the pairs spread wide
//   memory    resident bytes per extra loaded instance, per engine
//   profile   the XNNPACK forward's time by kind of step and its slowest steps, at 1 and 4
//             threads (step_profile.h)
//
// Usage: engines_bench [--rounds N] [--window S] [--throughput-rounds N] [--cameras N...]
//                      [--ort PATH]
//                      [--only forward|throughput|memory|profile|convs|gemm]
//                      [--network SCRFD|yolox]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "bench/side_by_side.h"
#include "components/onnx/onnx_model.h"
#include "components/runtime/shared_model_cache.h"
#include "components/scrfd/scrfd_onnx_backend.h"
#include "components/xnnpack/shared_weights.h"
#include "components/xnnpack/thread_policy.h"
#include "components/yolov6/yolov6_onnx_backend.h"
#include "conv_shapes.h"
#include "step_profile.h"
#include "testkit/shared_files.h"

namespace framelens {
namespace {

using Clock = std::chrono::steady_clock;

using namespace bench;  // the helpers every side-by-side bench shares (side_by_side.h)

FILE* open_pipe(const std::string& command) {
#ifdef _WIN32
  return _popen(command.c_str(), "r");
#else
  return popen(command.c_str(), "r");
#endif
}

void close_pipe(FILE* pipe) {
#ifdef _WIN32
  _pclose(pipe);
#else
  pclose(pipe);
#endif
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Network {
  const char* name;
  const char* model;
  const char* image;
  cv::Size input;
  BlobStyle style;
  bool faces;
};

const Network kNetworks[] = {
    {"SCRFD 2.5g 640",
     "models/scrfd_2.5g_bnkps_shape640x640.onnx",
     "media/faces_group_26.jpg",
     {640, 640},
     scrfd_blob_style(),
     true},
    {"yolox-nano 416 (YOLOv6 I/O)",
     "models/yolox_nano_yolov6io_416.onnx",
     "media/parking_cctv_qengineering.jpg",
     {416, 416},
     yolov6_blob_style(),
     false},
};

// The networks measured: every one, or the one whose name starts with --network.
std::string g_network;
// The engine whose memory is measured: both, or "opencv" / "xnnpack" alone (one per process
// gives the cleaner figure).
std::string g_engine;
bool measured(const Network& n) {
  return g_network.empty() || std::string(n.name).rfind(g_network, 0) == 0;
}

// Median of `count` forwards of ONNX Runtime through the node helper on the same input.
double ort_forward_ms(const std::string& helper, const std::string& model, const std::string& input,
                      int threads, int count) {
  const std::string command = "node " + helper + " " + model + " " + input + " " +
                              std::to_string(threads) + " " + std::to_string(count);
  FILE* pipe = open_pipe(command);
  if (pipe == nullptr) return -1;
  char line[256] = {0};
  double ms = -1;
  while (std::fgets(line, sizeof line, pipe) != nullptr) ms = std::atof(line);
  close_pipe(pipe);
  return ms;
}

void forward_figures(int rounds, int count, const std::string& ort) {
  std::printf(
      "| network | threads | OpenCV 4.6 ms | XNNPACK ms | ONNX Runtime ms | OpenCV / XNNPACK "
      "| XNNPACK / ORT | detect / forward | load average "
      "|\n|---|---|---|---|---|---|---|---|---|\n");
  for (const Network& n : kNetworks) {
    if (!measured(n)) continue;
    const std::string model = testing::shared_file(n.model).string();
    const cv::Mat frame = cv::imread(testing::shared_file(n.image).string());
    set_engine(false);
    OnnxModel xnn(model, InferenceTarget::cpu(), n.name, n.input, n.style);
    set_engine(true);
    OnnxModel cv_model(model, InferenceTarget::cpu(), n.name, n.input, n.style);
    set_engine(false);
    xnn.fill(frame);
    cv_model.fill(frame);
    // The same input for ONNX Runtime: the letterboxed planar blob as raw floats.
    const std::string blob_path = "/tmp/framelens-engines-input-" + std::to_string(n.input.width);
    {
      const LetterboxBlob blob(n.input, n.style);
      LetterboxBlob filled(n.input, n.style);
      filled.fill(frame);
      std::ofstream out(blob_path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(filled.blob().ptr<float>()),
                static_cast<std::streamsize>(filled.blob().total() * sizeof(float)));
    }
    std::unique_ptr<ScrfdOnnxBackend> faces;
    std::unique_ptr<Yolov6OnnxBackend> parking;
    if (n.faces) {
      faces = std::make_unique<ScrfdOnnxBackend>(model, InferenceTarget::cpu());
    } else {
      parking = std::make_unique<Yolov6OnnxBackend>(model, InferenceTarget::cpu());
    }
    for (int threads : {1, 4}) {
      use_threads(threads);
      std::vector<double> t_cv, t_xnn, t_ort, t_detect;
      std::vector<cv::Mat> outputs;
      std::vector<BoxfWithLandmarksType> found_faces;
      std::vector<Boxf> found_boxes;
      const std::string load = load_average();
      for (int r = 0; r < rounds; ++r) {
        // One of each per round, in turn, so that a burst of load falls on all of them.
        for (int k = 0; k < count; ++k) {
          t_cv.push_back(milliseconds([&] { cv_model.run(outputs); }));
          t_xnn.push_back(milliseconds([&] { xnn.run(outputs); }));
          t_detect.push_back(milliseconds([&] {
            if (faces) {
              faces->detect(frame, found_faces, 0.6f, 0.45f, 400);
            } else {
              parking->detect(frame, found_boxes, 0.5f, 0.45f, 100, 2);
            }
          }));
        }
        if (!ort.empty()) t_ort.push_back(ort_forward_ms(ort, model, blob_path, threads, count));
      }
      const double cv_ms = median(t_cv), xnn_ms = median(t_xnn), det_ms = median(t_detect);
      const double ort_ms = t_ort.empty() ? -1 : median(t_ort);
      std::printf("| %s | %d | %.2f | %.2f | %s | %.2fx | %s | %.2f | %s / %s |\n", n.name, threads,
                  cv_ms, xnn_ms, ort_ms > 0 ? std::to_string(ort_ms).substr(0, 6).c_str() : "-",
                  cv_ms / xnn_ms,
                  ort_ms > 0 ? std::to_string(xnn_ms / ort_ms).substr(0, 4).c_str() : "-",
                  det_ms / xnn_ms, load.c_str(), load_average().c_str());
      std::fflush(stdout);
    }
  }
  use_threads(0);
  cv::setNumThreads(-1);
}

// The calls of every stream in one window.
struct StreamFigures {
  double fps = 0;
  std::vector<double> call_ms;  // the calls that ended within the window
};

// `cameras` threads, each calling call(its index) again as soon as it returns. The window opens
// a settling time after every thread has started, and a call counts when it ends within it: every
// camera is calling before the window opens and after it closes, so neither the threads' start
// nor the calls still running at the close bias the rate (counting the calls begun within the
// window would add one call per camera).
template <typename Call>
StreamFigures run_streams(int cameras, double window_s, const Call& call) {
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  struct Ended {
    Clock::time_point at;
    double ms;
  };
  std::vector<std::vector<Ended>> calls(static_cast<std::size_t>(cameras));
  std::vector<std::thread> threads;
  for (int c = 0; c < cameras; ++c) {
    threads.emplace_back([&, c] {
      started.fetch_add(1);
      while (!stop.load()) {
        const Clock::time_point t0 = Clock::now();
        call(c);
        const Clock::time_point t1 = Clock::now();
        calls[static_cast<std::size_t>(c)].push_back(
            {t1, std::chrono::duration<double, std::milli>(t1 - t0).count()});
      }
    });
  }
  while (started.load() < cameras) std::this_thread::yield();
  const auto settle = std::chrono::milliseconds(static_cast<int>(100 + 100 * window_s));
  const Clock::time_point open = Clock::now() + settle;
  const Clock::time_point close =
      open + std::chrono::microseconds(static_cast<long long>(window_s * 1e6));
  std::this_thread::sleep_until(close);
  stop = true;
  for (std::thread& t : threads) t.join();
  StreamFigures f;
  for (const auto& camera : calls) {
    for (const Ended& e : camera) {
      if (e.at >= open && e.at < close) f.call_ms.push_back(e.ms);
    }
  }
  f.fps = static_cast<double>(f.call_ms.size()) / window_s;
  return f;
}

// Two calls of every stream at once before a window, so that the pool has grown to the cameras
// that overlap and every instance has made its first forward outside the window.
template <typename Call>
void warm_up(int cameras, const Call& call) {
  std::vector<std::thread> threads;
  for (int c = 0; c < cameras; ++c) {
    threads.emplace_back([&, c] {
      call(c);
      call(c);
    });
  }
  for (std::thread& t : threads) t.join();
}

// Bare XNNPACK streams: each its own network on the engine, forwarding a ready input (no
// letterbox, decoding, instance pool or shared backend), as many as the cameras.
class BareStreams {
 public:
  BareStreams(std::string model, const Network& n, cv::Mat frame)
      : model_(std::move(model)), network_(n), frame_(std::move(frame)) {}

  void load(int count) {
    set_engine(false);
    while (static_cast<int>(nets_.size()) < count) {
      nets_.push_back(std::make_unique<OnnxModel>(model_, InferenceTarget::cpu(), network_.name,
                                                  network_.input, network_.style));
      nets_.back()->fill(frame_);
      outputs_.emplace_back();
    }
  }
  void forward(int stream) {
    const auto s = static_cast<std::size_t>(stream);
    nets_[s]->run(outputs_[s]);
  }

 private:
  std::string model_;
  const Network& network_;
  cv::Mat frame_;
  std::vector<std::unique_ptr<OnnxModel>> nets_;
  std::vector<std::vector<cv::Mat>> outputs_;
};

// Cameras calling detect on one backend of an engine, loaded through a model cache as the
// library loads it. The backend lives for every window of the network, as a host's does, so its
// pool has grown to the cameras before a window and, like the bare streams, no window pays for
// loading or first-touching instances; its pool keeps idle instances through the other windows.
class LibraryCameras {
 public:
  LibraryCameras(const Network& n, const std::string& model, cv::Mat frame, bool opencv)
      : cache_(0, keep_idle()), frame_(std::move(frame)) {
    set_engine(opencv);
    if (n.faces) {
      scrfd_ = std::make_unique<ScrfdOnnxBackend>(model, InferenceTarget::cpu(), &cache_);
    } else {
      yolov6_ = std::make_unique<Yolov6OnnxBackend>(model, InferenceTarget::cpu(), &cache_);
    }
    set_engine(false);
  }

  void detect(int) const {
    if (scrfd_) {
      std::vector<BoxfWithLandmarksType> o;
      scrfd_->detect(frame_, o, 0.6f, 0.45f, 400);
    } else {
      std::vector<Boxf> o;
      yolov6_->detect(frame_, o, 0.5f, 0.45f, 100, 2);
    }
  }

  StreamFigures window(int cameras, double window_s) const {
    const auto call = [this](int c) { detect(c); };
    warm_up(cameras, call);
    return run_streams(cameras, window_s, call);
  }

 private:
  static PoolIdling keep_idle() {
    PoolIdling idling;
    idling.release_after = std::chrono::hours(1);
    return idling;
  }

  SharedModelCache cache_;
  cv::Mat frame_;
  std::unique_ptr<ScrfdOnnxBackend> scrfd_;
  std::unique_ptr<Yolov6OnnxBackend> yolov6_;
};

// The lowest, highest, median and quartiles of a round's figures.
struct Spread {
  double low, q1, mid, q3, high;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double p) {
    // Linear between the two nearest ranks, so that few rounds still give distinct quartiles.
    const double x = p * static_cast<double>(v.size() - 1);
    const auto i = static_cast<std::size_t>(x);
    const std::size_t j = std::min(i + 1, v.size() - 1);
    return v[i] + (x - static_cast<double>(i)) * (v[j] - v[i]);
  };
  return {v.front(), at(0.25), at(0.5), at(0.75), v.back()};
}

// Each round: OpenCV's window, then the bare streams and XNNPACK back to back, their order
// alternating between rounds, so that the ratio XNNPACK / bare of each round compares two
// adjacent windows under almost the same load from other processes; the ratio is the median of
// those pairs. Where the pairs spread wider than the figure's own distance from the goal could
// tell (interquartile range above 0.04), rounds continue, up to three times as many.
void throughput_figures(double window_s, int rounds, const std::vector<int>& only_counts) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  std::vector<int> counts = {1, 2, 4, cores / 2, cores, 2 * cores};
  if (!only_counts.empty()) counts = only_counts;
  counts.erase(std::remove_if(counts.begin(), counts.end(), [](int c) { return c < 1; }),
               counts.end());
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  std::printf(
      "\n%.1f s windows, %d to %d rounds; XNNPACK / bare: median of the rounds' adjacent pairs "
      "[interquartile] (lowest-highest); p99 / median: of all rounds' calls together, then the "
      "median of the rounds' own (lowest-highest)\n",
      window_s, rounds, 3 * rounds);
  std::printf(
      "\n| network | cameras | rounds | OpenCV fps | XNNPACK fps | bare XNNPACK fps "
      "| XNNPACK / OpenCV | XNNPACK / bare | XNNPACK median ms | XNNPACK p99 ms "
      "| p99 / median (rounds) | bare p99 / median | lowest cap XNNPACK / bare | load average |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Network& n : kNetworks) {
    if (!measured(n)) continue;
    const std::string model = testing::shared_file(n.model).string();
    const cv::Mat frame = cv::imread(testing::shared_file(n.image).string());
    BareStreams bare(model, n, frame);
    const LibraryCameras opencv(n, model, frame, true);
    const LibraryCameras xnnpack(n, model, frame, false);
    for (int cameras : counts) {
      const std::string load = load_average();
      bare.load(cameras);
      std::vector<double> fps[3];  // bare streams, OpenCV, XNNPACK
      std::vector<double> ms[3];
      std::vector<double> ratio, tail;
      // The lowest cap on threads per forward at the end of a window (forwards past their
      // deadline lower it for the windows after them too: thread_policy.h).
      std::size_t cap[2] = {nhwc::engine_thread_limit(), nhwc::engine_thread_limit()};
      for (int r = 0; r < 3 * rounds; ++r) {
        if (r >= rounds) {
          const Spread s = spread(ratio);
          if (s.q3 - s.q1 <= 0.04) break;
        }
        StreamFigures round[3];
        round[1] = opencv.window(cameras, window_s);
        for (int k = 0; k < 2; ++k) {
          if ((k == 0) == (r % 2 == 0)) {
            warm_up(cameras, [&](int s) { bare.forward(s); });
            round[0] = run_streams(cameras, window_s, [&](int s) { bare.forward(s); });
            cap[0] = std::min(cap[0], nhwc::engine_thread_cap());
          } else {
            round[2] = xnnpack.window(cameras, window_s);
            cap[1] = std::min(cap[1], nhwc::engine_thread_cap());
          }
        }
        for (int k = 0; k < 3; ++k) {
          fps[k].push_back(round[k].fps);
          ms[k].insert(ms[k].end(), round[k].call_ms.begin(), round[k].call_ms.end());
        }
        ratio.push_back(round[2].fps / round[0].fps);
        tail.push_back(percentile(round[2].call_ms, 0.99) / median(round[2].call_ms));
      }
      const double bare_fps = median(fps[0]), cv_fps = median(fps[1]), xnn_fps = median(fps[2]);
      const double xnn_median = median(ms[2]), xnn_p99 = percentile(ms[2], 0.99);
      const Spread pairs = spread(ratio), tails = spread(tail);
      std::printf(
          "| %s | %d | %zu | %.1f | %.1f | %.1f | %.2fx | %.3fx [%.3f-%.3f] (%.2f-%.2f) | %.1f "
          "| %.1f | %.2f; %.2f (%.2f-%.2f) | %.2f | %zu / %zu | %s / %s |\n",
          n.name, cameras, ratio.size(), cv_fps, xnn_fps, bare_fps, xnn_fps / cv_fps, pairs.mid,
          pairs.q1, pairs.q3, pairs.low, pairs.high, xnn_median, xnn_p99, xnn_p99 / xnn_median,
          tails.mid, tails.low, tails.high, percentile(ms[0], 0.99) / median(ms[0]), cap[1], cap[0],
          load.c_str(), load_average().c_str());
      std::fflush(stdout);
    }
  }
}

void memory_figures() {
  constexpr int kInstances = 6;
  std::printf(
      "\n| network | OpenCV KiB per extra instance | XNNPACK KiB per extra instance | "
      "XNNPACK / OpenCV |\n|---|---|---|---|\n");
  for (const Network& n : kNetworks) {
    if (!measured(n)) continue;
    const std::string model = testing::shared_file(n.model).string();
    const cv::Mat frame = cv::imread(testing::shared_file(n.image).string());
    double per[2] = {0, 0};
    for (int opencv = 1; opencv >= 0; --opencv) {
      if (!g_engine.empty() && (g_engine == "opencv") != (opencv != 0)) continue;
      set_engine(opencv != 0);
      // The instances share their Winograd weights, as the instances of one pool do.
      nhwc::SharedWeights shared;
      std::vector<std::unique_ptr<OnnxModel>> models;
      std::vector<cv::Mat> outputs;
      long first = 0;
      for (int i = 0; i < kInstances; ++i) {
        models.push_back(std::make_unique<OnnxModel>(model, InferenceTarget::cpu(), n.name, n.input,
                                                     n.style, opencv_engine_forced(), &shared));
        models.back()->fill(frame);
        // The first forward runs on one thread, the second on the engine's threads (whose
        // convolution bands may hold more than the first's).
        models.back()->run(outputs);
        models.back()->run(outputs);
        if (i == 0) first = resident_kib();
      }
      per[opencv] = static_cast<double>(resident_kib() - first) / (kInstances - 1);
    }
    set_engine(false);
    std::printf("| %s | %.0f | %.0f | %.2f |\n", n.name, per[1], per[0], per[0] / per[1]);
  }
}

}  // namespace
}  // namespace framelens

int main(int argc, char** argv) {
  CLI::App app("The OpenCV and XNNPACK engines (and ONNX Runtime) side by side");
  int rounds = 5;
  int count = 10;
  int throughput_rounds = 5;
  double window = 3.0;
  std::vector<int> cameras;
  std::string ort;
  std::string only;
  app.add_option("--rounds", rounds, "interleaved rounds of the forward figures")
      ->check(CLI::PositiveNumber);
  app.add_option("--count", count, "forwards per engine and round")->check(CLI::PositiveNumber);
  app.add_option("--window", window, "seconds of each throughput window")
      ->check(CLI::PositiveNumber);
  app.add_option(
         "--throughput-rounds", throughput_rounds,
         "rounds of the throughput windows at least (OpenCV, then bare streams and XNNPACK); up to "
         "three times as many where the XNNPACK / bare pairs spread")
      ->check(CLI::PositiveNumber);
  app.add_option("--cameras", cameras,
                 "throughput at these camera counts only (default 1, 2, 4, "
                 "cores / 2, cores, 2 x cores)")
      ->check(CLI::PositiveNumber);
  app.add_option("--ort", ort, "the ONNX Runtime helper (bench/engines/ort_forward.js)");
  app.add_option("--only", only,
                 "forward, throughput, memory, or profile, convs or gemm (only when named)");
  app.add_option("--engine", framelens::g_engine, "memory of this engine only: opencv or xnnpack");
  app.add_option("--network", framelens::g_network,
                 "only the network whose name starts so (SCRFD, yolox): memory is measured best "
                 "one network per process, as freed pages are reused");
  CLI11_PARSE(app, argc, argv);
  for (const framelens::Network& n : framelens::kNetworks) {
    if (framelens::testing::shared_file(n.model).empty()) {
      std::fprintf(stderr, "engines_bench: needs %s in the shared folder\n", n.model);
      return 2;
    }
  }
  std::printf("machine: %u hardware threads; load average at start %s\n\n",
              std::thread::hardware_concurrency(), framelens::load_average().c_str());
  if (only.empty() || only == "forward") framelens::forward_figures(rounds, count, ort);
  if (only.empty() || only == "throughput")
    framelens::throughput_figures(window, throughput_rounds, cameras);
  if (only.empty() || only == "memory") framelens::memory_figures();
  if (only == "convs") framelens::print_conv_shapes(rounds, count);
  if (only == "gemm") framelens::print_gemm_shapes(rounds, count);
  if (only == "profile") {
    for (const framelens::Network& n : framelens::kNetworks) {
      if (!framelens::measured(n)) continue;
      for (int threads : {1, 4}) {
        framelens::print_step_profile(framelens::testing::shared_file(n.model).string(), n.name,
                                      n.input.width, threads, count);
      }
    }
  }
  return 0;
}
