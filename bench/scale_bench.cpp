// Performance and scale of the library as a host uses it: per-call overhead of the three
// detection entry points beyond the bare network forward, throughput of many cameras on shared
// networks against bare cv::dnn forwards with the same thread budget, resident memory of many
// cameras on one network, and lookup latency of other cameras while cameras detect.
//
// bench/run.sh runs the commands below and turns their result rows into one table and a plot:
//   scale_bench overhead   [--seconds S]
//   scale_bench throughput --model yolo-fastest|yolov4 [--cameras 1,2,4,8] [--bare 1,2,4,8]
//                          [--frames F] [--warmup W] [--rounds R]
//   scale_bench memory-instance --model yolov4
//   scale_bench memory     --model yolov4 --cameras 16 --instance-mb MB
//   scale_bench lock       [--seconds S]
//   scale_bench sweep      --model M --cameras 1,2,4,8 --capacity 1,2,4,8 [--frames F]
// Every command takes --results FILE (rows are appended there; standard output by default),
// --yolov4-weights FILE (random weights of the right size for yolov4.cfg) and --cv-threads N
// (cv::setNumThreads(N) before anything runs, as a host may call it; the library never does).
//
// Rows: "row<TAB>key<TAB>figure<TAB>measured<TAB>reference<TAB>ratio<TAB>target<TAB>met" and
// "plot<TAB>model<TAB>cameras<TAB>library fps<TAB>bare fps with as many streams<TAB>best bare fps".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/darknet/darknet_backend.h"
#include "components/darknet/darknet_cfg.h"
#include "components/darknet/detector.h"
#include "components/onnx/letterbox.h"
#include "components/runtime/shared_model_cache.h"
#include "components/scrfd/scrfd_onnx_backend.h"
#include "components/yolov6/yolov6_onnx_backend.h"
#include "detect/detect.h"
#include "face/detect_face.h"
#include "parking/detect_parking_lot.h"
#include "registry/configuration.h"
#include "registry/library_state.h"
#include "support/face_snapshots.h"
#include "support/scripted_backends.h"
#include "support/shared_files.h"
#include "support/temp_dir.h"

namespace framelens::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kCameraAllowanceMb = 20.0;  // resident memory a camera may add beyond the pool

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double median(std::vector<double> values) {
  return percentile(std::move(values), 0.5);
}

// Resident memory of this process, MB.
double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Command line and result rows

class Options {
 public:
  Options(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
      std::string key = argv[i];
      if (key.rfind("--", 0) != 0 || i + 1 >= argc) {
        throw std::runtime_error("expected --option value, got " + key);
      }
      values_[key.substr(2)] = argv[++i];
    }
  }
  std::string text(const std::string& key, const std::string& fallback) const {
    const auto found = values_.find(key);
    return found == values_.end() ? fallback : found->second;
  }
  double number(const std::string& key, double fallback) const {
    const auto found = values_.find(key);
    return found == values_.end() ? fallback : std::stod(found->second);
  }
  std::vector<int> list(const std::string& key, const std::string& fallback) const {
    std::vector<int> out;
    std::stringstream in(text(key, fallback));
    std::string item;
    while (std::getline(in, item, ',')) {
      if (!item.empty()) out.push_back(std::stoi(item));
    }
    return out;
  }

 private:
  std::map<std::string, std::string> values_;
};

class Results {
 public:
  explicit Results(const std::string& path) {
    if (!path.empty()) file_.open(path, std::ios::app);
  }
  void row(const std::string& key, const std::string& figure, const std::string& measured,
           const std::string& reference, double ratio, const std::string& target, bool met,
           int digits = 3) {
    line("row\t" + key + "\t" + figure + "\t" + measured + "\t" + reference + "\t" +
         fixed(ratio, digits) + "\t" + target + "\t" + (met ? "yes" : "no"));
  }
  void info(const std::string& key, const std::string& figure, const std::string& measured,
            const std::string& reference, double ratio) {
    line("row\t" + key + "\t" + figure + "\t" + measured + "\t" + reference + "\t" +
         fixed(ratio, 3) + "\t-\t-");
  }
  void line(const std::string& text) {
    if (file_.is_open()) {
      file_ << text << '\n';
      file_.flush();
    } else {
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
    }
  }

 private:
  std::ofstream file_;
};

// ---------------------------------------------------------------------------------------------
// Models, media and the library

struct DarknetFiles {
  std::string name;
  fs::path cfg;
  fs::path weights;
};

DarknetFiles darknet_files(const std::string& model, const Options& options) {
  if (model == "yolo-fastest") {
    return {"yolo-fastest-1.1-xl", testing::shared_file("models/yolo-fastest-1.1-xl.cfg"),
            testing::shared_file("models/yolo-fastest-1.1-xl.weights")};
  }
  if (model == "yolov4") {
    const fs::path weights = options.text("yolov4-weights", "");
    if (weights.empty() || !fs::exists(weights)) {
      throw std::runtime_error("yolov4 needs --yolov4-weights FILE (gen_darknet_weights.py)");
    }
    return {"yolov4 (random weights)", testing::shared_file("models/yolov4.cfg"), weights};
  }
  throw std::runtime_error("unknown model " + model + " (yolo-fastest or yolov4)");
}

fs::path required(const std::string& relative) {
  const fs::path path = testing::shared_file(relative);
  if (path.empty())
    throw std::runtime_error("needs " + (testing::shared_dir() / relative).string());
  return path;
}

cv::Mat frame_1280x720(const std::string& media) {
  cv::Mat image = cv::imread(required(media).string(), cv::IMREAD_COLOR);
  cv::Mat frame;
  cv::resize(image, frame, cv::Size(1280, 720));
  return frame;
}

// The group photo kept in its proportions, centred on a black 1280x720 frame.
cv::Mat faces_frame() {
  const cv::Mat image = cv::imread(required("media/faces_group_26.jpg").string(), cv::IMREAD_COLOR);
  const double scale = std::min(1280.0 / image.cols, 720.0 / image.rows);
  cv::Mat scaled;
  cv::resize(image, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar::all(0));
  scaled.copyTo(
      frame(cv::Rect((1280 - scaled.cols) / 2, (720 - scaled.rows) / 2, scaled.cols, scaled.rows)));
  return frame;
}

// The library in a folder of its own: the darknet files under their fixed names, and the two
// ONNX models in models/ under theirs.
class Library {
 public:
  explicit Library(const DarknetFiles* darknet) {
    if (darknet) testing::lay_out_darknet(dir_.path(), darknet->cfg, darknet->weights);
    fs::create_directories(dir_.path() / "models");
    cwd_ = std::make_unique<testing::ScopedCurrentDir>(dir_.path());
  }
  ~Library() { testing::release_models(state); }

  void load(int camera, bool detector, bool face, bool parking) {
    if (face)
      link_model("models/scrfd_2.5g_bnkps_shape640x640.onnx", "scrfd_2.5g_bnkps_shape640x640.onnx");
    if (parking) link_model("models/yolox_nano_yolov6io_416.onnx", "parking_lot.onnx");
    const int result = updatecam(state, camera, detector, false, face, parking, "models/");
    if (result != 1)
      throw std::runtime_error("updatecam failed for camera " + std::to_string(camera));
  }

  LibraryState state;

 private:
  void link_model(const std::string& shared, const std::string& name) {
    const fs::path link = dir_.path() / "models" / name;
    if (!fs::exists(link)) fs::create_symlink(required(shared), link);
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::ScopedCurrentDir> cwd_;
};

// A bare cv::dnn network on a fixed input blob: the reference of every figure.
struct BareNet {
  cv::dnn::Net net;
  std::vector<std::string> names;
  cv::Mat blob;
  std::vector<cv::Mat> outputs;

  void forward() {
    net.setInput(blob);
    net.forward(outputs, names);
  }
};

BareNet finish_bare(cv::dnn::Net net, cv::Mat blob) {
  BareNet bare;
  bare.net = std::move(net);
  bare.net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  bare.net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  bare.names = bare.net.getUnconnectedOutLayersNames();
  bare.blob = std::move(blob);
  bare.forward();  // the first run sets up the layer buffers
  return bare;
}

BareNet bare_darknet(const DarknetFiles& files, const cv::Mat& frame) {
  const DarknetNetwork plan = read_darknet_cfg(files.cfg.string());
  return finish_bare(
      cv::dnn::readNetFromDarknet(files.cfg.string(), files.weights.string()),
      cv::dnn::blobFromImage(frame, 1 / 255.0, cv::Size(plan.width, plan.height), {}, true, false));
}

BareNet bare_onnx(const fs::path& model, cv::Size input, const BlobStyle& style,
                  const cv::Mat& frame) {
  LetterboxBlob letterbox(input, style);
  letterbox.fill(frame);
  return finish_bare(cv::dnn::readNetFromONNX(model.string()), letterbox.blob().clone());
}

// ---------------------------------------------------------------------------------------------
// Running calls

// Alternates the entry point and the bare forward, changing which goes first every round, for
// at least `seconds` and `min_rounds`; the median of the per-round ratios resists load changes
// of the machine that touch one round.
struct Paired {
  double entry_ms = 0;
  double forward_ms = 0;
  double ratio = 0;
  int rounds = 0;
};

Paired paired(const std::function<void()>& entry, const std::function<void()>& forward,
              double seconds, int min_rounds) {
  entry();
  forward();
  std::vector<double> entry_ms, forward_ms, ratios;
  const Clock::time_point start = Clock::now();
  for (int round = 0; round < min_rounds || ms_since(start) < seconds * 1000.0; ++round) {
    double e = 0, f = 0;
    for (int half = 0; half < 2; ++half) {
      const Clock::time_point t = Clock::now();
      if ((half == 0) == (round % 2 == 0)) {
        entry();
        e = ms_since(t);
      } else {
        forward();
        f = ms_since(t);
      }
    }
    entry_ms.push_back(e);
    forward_ms.push_back(f);
    ratios.push_back(e / f);
  }
  return {median(entry_ms), median(forward_ms), median(ratios), static_cast<int>(ratios.size())};
}

// `streams` threads start together, make `warmup` calls each, start together again and make
// `frames` timed calls each; fps counts the timed calls over the time until the last is done.
struct StreamRun {
  double fps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

class Gate {
 public:
  explicit Gate(int parties) : parties_(parties) {}
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int generation = generation_;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++generation_;
      opened_.notify_all();
      return;
    }
    opened_.wait(lock, [&] { return generation_ != generation; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  int parties_;
  int arrived_ = 0;
  int generation_ = 0;
};

StreamRun run_streams(int streams, int warmup, int frames, const std::function<void(int)>& call) {
  Gate gate(streams + 1);
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(streams));
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex failure_mutex;
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&, s] {
      try {
        gate.arrive_and_wait();
        for (int i = 0; i < warmup; ++i) call(s);
        gate.arrive_and_wait();
        for (int i = 0; i < frames; ++i) {
          const Clock::time_point t = Clock::now();
          call(s);
          latencies[static_cast<std::size_t>(s)].push_back(ms_since(t));
        }
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        failed = true;
        failure = e.what();
      }
    });
  }
  gate.arrive_and_wait();  // warm-up starts
  gate.arrive_and_wait();  // timed calls start
  const Clock::time_point start = Clock::now();
  for (std::thread& thread : threads) thread.join();
  const double elapsed_ms = ms_since(start);
  if (failed) throw std::runtime_error("a stream failed: " + failure);
  std::vector<double> all;
  for (const auto& stream : latencies) all.insert(all.end(), stream.begin(), stream.end());
  return {static_cast<double>(all.size()) * 1000.0 / elapsed_ms, percentile(all, 0.5),
          percentile(all, 0.99)};
}

// ---------------------------------------------------------------------------------------------
// Commands

void overhead(const Options& options, Results& results) {
  const double seconds = options.number("seconds", 6.0);
  const DarknetFiles xl = darknet_files("yolo-fastest", options);
  Library library(&xl);
  constexpr int kObjects = 1, kFaces = 2, kParking = 3;
  library.load(kObjects, true, false, false);
  library.load(kFaces, false, true, false);
  library.load(kParking, false, false, true);

  {
    const cv::Mat frame = frame_1280x720("media/dog.jpg");
    BareNet bare = bare_darknet(xl, frame);
    std::vector<DetectionRecord> storage(551);
    std::vector<DetectionRecord*> records;
    for (DetectionRecord& r : storage) records.push_back(&r);
    int found = 0;
    const Paired p = paired([&] { found = detect(library.state, frame, kObjects, records.data()); },
                            [&] { bare.forward(); }, seconds, 20);
    results.row(
        "a1",
        "`detect` per call, yolo-fastest-1.1-xl, 1280x720 (" + std::to_string(found) + " objects)",
        fixed(p.entry_ms, 2) + " ms", "bare forward " + fixed(p.forward_ms, 2) + " ms", p.ratio,
        "<= 1.05", p.ratio <= 1.05);
  }
  {
    const cv::Mat frame = faces_frame();
    BareNet bare = bare_onnx(required("models/scrfd_2.5g_bnkps_shape640x640.onnx"),
                             cv::Size(640, 640), scrfd_blob_style(), frame);
    testing::SnapshotSlotBuffers slots(9, 1 << 20);
    std::vector<BoxfWithLandmarksType> faces;
    library.state.registry.at(kFaces).faces.model->detect(frame, faces);
    int reported = 0;
    const Paired p = paired(
        [&] {
          reported = detect_face(library.state, frame, kFaces, 0, 0, false, slots.texts(),
                                 slots.names(), slots.track_ids());
        },
        [&] { bare.forward(); }, seconds, 20);
    results.row("a2",
                "`detect_face` per call, faces_group_26 on 1280x720 (" +
                    std::to_string(faces.size()) + " faces, " + std::to_string(reported) +
                    " snapshots)",
                fixed(p.entry_ms, 2) + " ms", "bare forward " + fixed(p.forward_ms, 2) + " ms",
                p.ratio, "<= 1.10", p.ratio <= 1.10);
  }
  {
    const cv::Mat frame = frame_1280x720("media/parking_cctv_qengineering.jpg");
    BareNet bare = bare_onnx(required("models/yolox_nano_yolov6io_416.onnx"), cv::Size(416, 416),
                             yolov6_blob_style(), frame);
    std::vector<ParkingRecord> storage(10);
    std::vector<ParkingRecord*> records;
    for (ParkingRecord& r : storage) records.push_back(&r);
    int found = 0;
    const Paired p =
        paired([&] { found = detect_parking_lot(library.state, frame, kParking, records.data()); },
               [&] { bare.forward(); }, seconds, 20);
    results.row("a3",
                "`detect_parking_lot` per call, parking lot 1280x720 (" + std::to_string(found) +
                    " records)",
                fixed(p.entry_ms, 2) + " ms", "bare forward " + fixed(p.forward_ms, 2) + " ms",
                p.ratio, "<= 1.05", p.ratio <= 1.05);
  }
}

void throughput(const Options& options, Results& results) {
  const std::string model = options.text("model", "yolo-fastest");
  const DarknetFiles files = darknet_files(model, options);
  const std::vector<int> cameras = options.list("cameras", "1,2,4,8");
  const std::vector<int> bare_streams = options.list("bare", "1,2,4,8");
  const int frames = static_cast<int>(options.number("frames", model == "yolov4" ? 2 : 100));
  const int warmup = static_cast<int>(options.number("warmup", model == "yolov4" ? 1 : 10));
  const int rounds = static_cast<int>(options.number("rounds", model == "yolov4" ? 1 : 3));
  const cv::Mat frame = frame_1280x720("media/dog.jpg");
  const int most_cameras = *std::max_element(cameras.begin(), cameras.end());
  const int most_bare = *std::max_element(bare_streams.begin(), bare_streams.end());
  // The big network is loaded for one phase at a time, to keep memory within reach.
  const bool one_phase_at_a_time = model == "yolov4";
  const ModelFiles identity = identify_model_files({files.cfg.string(), files.weights.string()});
  results.line("capacity\t" + model + "\t" + std::to_string(default_pool_capacity(identity.bytes)));

  std::map<int, std::vector<double>> bare_fps, library_fps;
  std::unique_ptr<Library> library;
  std::vector<BareNet> bare;
  const auto load_library = [&] {
    library = std::make_unique<Library>(&files);
    for (int c = 1; c <= most_cameras; ++c) library->load(c, true, false, false);
  };
  const auto load_bare = [&] {
    bare.clear();
    for (int k = 0; k < most_bare; ++k) bare.push_back(bare_darknet(files, frame));
  };
  std::vector<std::vector<DetectionRecord>> storage(static_cast<std::size_t>(most_cameras),
                                                    std::vector<DetectionRecord>(551));
  std::vector<std::vector<DetectionRecord*>> records(static_cast<std::size_t>(most_cameras));
  for (int c = 0; c < most_cameras; ++c) {
    for (DetectionRecord& r : storage[static_cast<std::size_t>(c)]) {
      records[static_cast<std::size_t>(c)].push_back(&r);
    }
  }

  const auto bare_run = [&](int k) {
    bare_fps[k].push_back(run_streams(k, warmup, frames, [&](int s) {
                            bare[static_cast<std::size_t>(s)].forward();
                          }).fps);
  };
  const auto library_run = [&](int n) {
    library_fps[n].push_back(run_streams(n, warmup, frames, [&](int s) {
                               detect(library->state, frame, s + 1,
                                      records[static_cast<std::size_t>(s)].data());
                             }).fps);
  };
  // Each round's library figures are compared with the same round's best bare figure and the
  // median over the rounds is reported, so that a change of the machine's load between rounds
  // touches both sides of a ratio alike. Within a round, the runs of both sides alternate by
  // count (bare 1, library 1, bare 2, ...) when both fit in memory at once, the side going first
  // changing from round to round; the big network is loaded for one side at a time instead, and
  // the sides take turns going first.
  std::vector<int> counts(bare_streams);
  counts.insert(counts.end(), cameras.begin(), cameras.end());
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  const auto has = [](const std::vector<int>& list, int n) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };
  for (int round = 0; round < rounds; ++round) {
    const bool bare_first = round % 2 == 0;
    if (one_phase_at_a_time) {
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == bare_first) {
          load_bare();
          for (int k : bare_streams) bare_run(k);
          bare.clear();
        } else {
          load_library();
          for (int n : cameras) library_run(n);
          library.reset();
        }
      }
      continue;
    }
    if (bare.empty()) load_bare();
    if (!library) load_library();
    for (int n : counts) {
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == bare_first) {
          if (has(bare_streams, n)) bare_run(n);
        } else if (has(cameras, n)) {
          library_run(n);
        }
      }
    }
  }

  std::vector<double> best_per_round(static_cast<std::size_t>(rounds), 0.0);
  std::map<int, int> best_count;
  for (int round = 0; round < rounds; ++round) {
    int best_k = 0;
    for (const auto& [k, runs] : bare_fps) {
      if (runs[static_cast<std::size_t>(round)] > best_per_round[static_cast<std::size_t>(round)]) {
        best_per_round[static_cast<std::size_t>(round)] = runs[static_cast<std::size_t>(round)];
        best_k = k;
      }
    }
    ++best_count[best_k];
  }
  const double best = median(best_per_round);
  const int usual_best_k =
      std::max_element(best_count.begin(), best_count.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      })->first;
  const std::string reference = "best bare " + fixed(best, 1) + " fps (" +
                                std::to_string(usual_best_k) + " stream" +
                                (usual_best_k == 1 ? "" : "s") + ")";
  for (int n : cameras) {
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
      ratios.push_back(library_fps[n][static_cast<std::size_t>(round)] /
                       best_per_round[static_cast<std::size_t>(round)]);
    }
    const double fps = median(library_fps[n]);
    const double ratio = median(ratios);
    const std::string key =
        std::string(model == "yolov4" ? "c" : "b") + (n < 10 ? "0" : "") + std::to_string(n);
    const std::string figure =
        "throughput, " + std::to_string(n) + " camera" + (n == 1 ? "" : "s") + ", " + files.name;
    if (n == 8) {
      results.row(key, figure, fixed(fps, 1) + " fps", reference, ratio, ">= 0.90", ratio >= 0.90);
    } else {
      results.info(key, figure, fixed(fps, 1) + " fps", reference, ratio);
    }
    const double same_streams = bare_fps.count(n) ? median(bare_fps[n]) : 0.0;
    results.line("plot\t" + model + "\t" + std::to_string(n) + "\t" + fixed(fps, 2) + "\t" +
                 fixed(same_streams, 2) + "\t" + fixed(best, 2));
  }
}

void memory_instance(const Options& options, Results& results) {
  const DarknetFiles files = darknet_files(options.text("model", "yolov4"), options);
  const cv::Mat frame = frame_1280x720("media/dog.jpg");
  const double before = resident_mb();
  DarknetBackend instance(files.cfg.string(), files.weights.string(), InferenceTarget::cpu());
  instance.detect(frame, 0.25f);
  results.line("instance\t" + fixed(resident_mb() - before, 1));
}

void memory(const Options& options, Results& results) {
  const DarknetFiles files = darknet_files(options.text("model", "yolov4"), options);
  const int cameras = static_cast<int>(options.number("cameras", 16));
  const double instance_mb = options.number("instance-mb", 0);
  if (instance_mb <= 0) throw std::runtime_error("memory needs --instance-mb (memory-instance)");
  const cv::Mat frame = frame_1280x720("media/dog.jpg");
  const double before = resident_mb();
  {
    Library library(&files);
    for (int c = 1; c <= cameras; ++c) library.load(c, true, false, false);
    std::vector<std::vector<DetectionRecord>> storage(static_cast<std::size_t>(cameras),
                                                      std::vector<DetectionRecord>(551));
    // Every camera detects once, all at the same time: the pool grows to its capacity.
    run_streams(cameras, 0, 1, [&](int s) {
      std::vector<DetectionRecord*> records;
      for (DetectionRecord& r : storage[static_cast<std::size_t>(s)]) records.push_back(&r);
      detect(library.state, frame, s + 1, records.data());
    });
    const double used = resident_mb() - before;
    const std::size_t instances = library.state.model_cache.live_instances();
    const double allowed =
        static_cast<double>(instances) * instance_mb + kCameraAllowanceMb * cameras;
    results.row("d1", "resident memory, " + std::to_string(cameras) + " cameras on " + files.name,
                fixed(used, 0) + " MB",
                std::to_string(instances) + " instance" + (instances == 1 ? "" : "s") + " x " +
                    fixed(instance_mb, 0) + " MB + " + std::to_string(cameras) +
                    " x 20 MB = " + fixed(allowed, 0) + " MB",
                used / allowed, "<= 1.00", used <= allowed);
    const double unshared = static_cast<double>(cameras) * instance_mb;
    results.info("d2", "the same cameras without sharing (one network each)",
                 fixed(unshared, 0) + " MB (estimate)", "shared: " + fixed(used, 0) + " MB",
                 used / unshared);
  }
}

void lock(const Options& options, Results& results) {
  const double seconds = options.number("seconds", 6.0);
  const int cameras = static_cast<int>(options.number("cameras", 8));
  constexpr int kOthers = 32, kFirstOther = 1000;
  const DarknetFiles xl = darknet_files("yolo-fastest", options);
  Library library(&xl);
  for (int c = 1; c <= cameras; ++c) library.load(c, true, false, false);
  for (int c = 0; c < kOthers; ++c) initcam(library.state, kFirstOther + c, true);
  const cv::Mat frame = frame_1280x720("media/dog.jpg");

  const auto lookups = [&](double for_seconds) {
    std::vector<double> us;
    const Clock::time_point start = Clock::now();
    for (int i = 0; ms_since(start) < for_seconds * 1000.0; ++i) {
      const Clock::time_point t = Clock::now();
      CameraContext& context = lookup_camera(library.state, kFirstOther + i % kOthers);
      us.push_back(ms_since(t) * 1000.0);
      if (context.objects.loaded) throw std::logic_error("an other camera has a detector");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return us;
  };
  const std::vector<double> idle = lookups(seconds / 3);

  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> detect_ms(static_cast<std::size_t>(cameras));
  std::vector<std::thread> threads;
  for (int c = 0; c < cameras; ++c) {
    threads.emplace_back([&, c] {
      std::vector<DetectionRecord> storage(551);
      std::vector<DetectionRecord*> records;
      for (DetectionRecord& r : storage) records.push_back(&r);
      while (!stop) {
        const Clock::time_point t = Clock::now();
        detect(library.state, frame, c + 1, records.data());
        detect_ms[static_cast<std::size_t>(c)].push_back(ms_since(t));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all cameras under way
  const std::vector<double> busy = lookups(seconds);
  stop = true;
  for (std::thread& thread : threads) thread.join();
  std::vector<double> all_detect;
  for (const auto& d : detect_ms) all_detect.insert(all_detect.end(), d.begin(), d.end());
  const double detection_us = median(all_detect) * 1000.0;
  const double p99 = percentile(busy, 0.99);
  const double worst = percentile(busy, 1.0);
  results.row("e1",
              "lookup of another camera while " + std::to_string(cameras) +
                  " cameras detect: p99 (max " + fixed(worst, 0) + " us, idle p99 " +
                  fixed(percentile(idle, 0.99), 1) + " us, " + std::to_string(busy.size()) +
                  " lookups)",
              fixed(p99, 1) + " us", "one detection " + fixed(detection_us / 1000.0, 1) + " ms",
              p99 / detection_us, "<= 0.05", p99 <= 0.05 * detection_us, 5);
}

// Thread budget at the component level: N cameras with their own Detector objects on one pool of
// C instances, against N bare streams; for choosing the pool capacity.
void sweep(const Options& options, Results& results) {
  const std::string model = options.text("model", "yolo-fastest");
  const DarknetFiles files = darknet_files(model, options);
  const std::vector<int> cameras = options.list("cameras", "1,2,4,8");
  const std::vector<int> capacities = options.list("capacity", "1,2,4,8");
  const int frames = static_cast<int>(options.number("frames", model == "yolov4" ? 2 : 100));
  const int warmup = static_cast<int>(options.number("warmup", model == "yolov4" ? 1 : 10));
  const cv::Mat frame = frame_1280x720("media/dog.jpg");
  for (int n : cameras) {
    std::vector<BareNet> bare;
    for (int k = 0; k < n; ++k) bare.push_back(bare_darknet(files, frame));
    const StreamRun reference =
        run_streams(n, warmup, frames, [&](int s) { bare[static_cast<std::size_t>(s)].forward(); });
    bare.clear();
    results.line("sweep\t" + model + "\tcv_threads=" + std::to_string(cv::getNumThreads()) +
                 "\tcameras=" + std::to_string(n) + "\tbare\tfps=" + fixed(reference.fps, 1) +
                 "\tp50=" + fixed(reference.p50_ms, 1) + "\tp99=" + fixed(reference.p99_ms, 1));
    for (int capacity : capacities) {
      if (capacity > n) continue;
      SharedModelCache cache(static_cast<std::size_t>(capacity));
      std::vector<std::unique_ptr<Detector>> detectors;
      for (int c = 0; c < n; ++c) {
        detectors.push_back(std::make_unique<Detector>(files.cfg.string(), files.weights.string(),
                                                       0, 1, InferenceTarget::cpu(), &cache));
      }
      const StreamRun run = run_streams(n, warmup, frames, [&](int s) {
        detectors[static_cast<std::size_t>(s)]->detect(frame, 0.25f);
      });
      results.line("sweep\t" + model + "\tcv_threads=" + std::to_string(cv::getNumThreads()) +
                   "\tcameras=" + std::to_string(n) + "\tcapacity=" + std::to_string(capacity) +
                   "\tfps=" + fixed(run.fps, 1) + "\tp50=" + fixed(run.p50_ms, 1) + "\tp99=" +
                   fixed(run.p99_ms, 1) + "\tratio=" + fixed(run.fps / reference.fps, 3));
    }
  }
}

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: scale_bench overhead|throughput|memory-instance|memory|lock|sweep "
                 "[--option value]...\n");
    return 2;
  }
  const std::string command = argv[1];
  const Options options(argc, argv);
  const int cv_threads = static_cast<int>(options.number("cv-threads", -1));
  if (cv_threads >= 0) cv::setNumThreads(cv_threads);
  Results results(options.text("results", ""));
  if (command == "overhead") {
    overhead(options, results);
  } else if (command == "throughput") {
    throughput(options, results);
  } else if (command == "memory-instance") {
    memory_instance(options, results);
  } else if (command == "memory") {
    memory(options, results);
  } else if (command == "lock") {
    lock(options, results);
  } else if (command == "sweep") {
    sweep(options, results);
  } else {
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
    return 2;
  }
  return 0;
}

}  // namespace
}  // namespace framelens::bench

int main(int argc, char** argv) {
  try {
    return framelens::bench::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scale_bench: %s\n", e.what());
    return 1;
  }
}
