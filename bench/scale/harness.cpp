/*
 * Prepares and times the library against bare cv::dnn networks and writes the figures out as
 * tab-separated rows. A caller lays out the models by constructing Library, loads cameras into its
 * state, and builds a BareNet on a fixed blob as the reference. Single-stream cost then goes
 * through paired, which interleaves the two sides, and multi-stream rates go through run_window,
 * whose threads share one time window and one failure slot. Library must outlive the calls made on
 * its state, since it also holds the current directory that the relative model folder depends on.
 */
#include "scale/harness.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/darknet/darknet_cfg.h"
#include "detect/detect.h"
#include "framelens/framelens.h"
#include "registry/configuration.h"
#include "testkit/platform.h"
#include "testkit/scripted_backends.h"

namespace framelens::bench {

namespace fs = std::filesystem;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double resident_mb() {
  const long kib = testing::resident_kib();
  // A negative figure means the system gave none, so it throws here rather than letting a bogus
  // size enter the results.
  if (kib < 0) throw std::runtime_error("this system does not tell the resident memory");
  return static_cast<double>(kib) / 1024.0;
}

std::string fixed(double value, int digits) {
  // The buffer bounds the text at 63 characters; fixed(1.23456, 3) gives 1.235.
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Empty items are skipped, so "1,,4" gives 1 and 4, while a text with no items at all throws. An
// item that does not start with a number makes std::stoi throw.
std::vector<int> parse_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(std::stoi(item));
  }
  if (out.empty()) throw std::runtime_error("empty list: " + text);
  return out;
}

Results::Results(const std::string& path) {
  // Append mode lets several runs collect their rows in one file. With an empty path the stream
  // stays closed, which is what sends line() to standard output.
  if (!path.empty()) file_.open(path, std::ios::app);
}

void Results::row(const std::string& key, const std::string& figure, const std::string& measured,
                  const std::string& reference, double ratio, const std::string& target, bool met,
                  int digits) {
  line("row\t" + key + "\t" + figure + "\t" + measured + "\t" + reference + "\t" +
       fixed(ratio, digits) + "\t" + target + "\t" + (met ? "yes" : "no"));
}

// Keeps the eight columns of row(), with dashes for target and met, so that one reader can split
// both kinds alike.
void Results::info(const std::string& key, const std::string& figure, const std::string& measured,
                   const std::string& reference, double ratio) {
  line("row\t" + key + "\t" + figure + "\t" + measured + "\t" + reference + "\t" + fixed(ratio, 3) +
       "\t-\t-");
}

void Results::line(const std::string& text) {
  if (file_.is_open()) {
    file_ << text << '\n';
    // Flushed per row, so rows already measured survive if a later measurement ends the process.
    file_.flush();
  } else {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }
}

DarknetFiles darknet_files(const std::string& model, const CommonOptions& options) {
  if (model == "yolo-fastest") {
    return {"yolo-fastest-1.1-xl", required_shared_file("models/yolo-fastest-1.1-xl.cfg"),
            required_shared_file("models/yolo-fastest-1.1-xl.weights")};
  }
  if (model == "yolov4") {
    const fs::path weights = options.yolov4_weights;
    if (weights.empty() || !fs::exists(weights)) {
      throw std::runtime_error("yolov4 needs --yolov4-weights FILE (gen_darknet_weights.py)");
    }
    return {"yolov4 (random weights)", required_shared_file("models/yolov4.cfg"), weights};
  }
  throw std::runtime_error("unknown darknet model " + model + " (yolo-fastest or yolov4)");
}

cv::Mat frame_1280x720(const std::string& media) {
  const cv::Mat image = cv::imread(required_shared_file(media).string(), cv::IMREAD_COLOR);
  cv::Mat frame;
  cv::resize(image, frame, cv::Size(1280, 720));
  return frame;
}

cv::Mat faces_frame() {
  const cv::Mat image =
      cv::imread(required_shared_file("media/faces_group_26.jpg").string(), cv::IMREAD_COLOR);
  // The smaller ratio makes both sides fit. A 1920x1440 photo gives min(0.667, 0.5) = 0.5, so it
  // becomes 960x720 and is pasted 160 pixels from the left.
  const double scale = std::min(1280.0 / image.cols, 720.0 / image.rows);
  cv::Mat scaled;
  cv::resize(image, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar::all(0));
  scaled.copyTo(
      frame(cv::Rect((1280 - scaled.cols) / 2, (720 - scaled.rows) / 2, scaled.cols, scaled.rows)));
  return frame;
}

// A null darknet leaves both darknet paths empty in the layout. The directory is entered last,
// once the files are in place; cwd_ is declared after dir_, so it is destroyed first and the
// folder is left before it goes.
Library::Library(const DarknetFiles* darknet) {
  testing::ModelSources models;
  if (darknet) {
    models.darknet_cfg = darknet->cfg;
    models.darknet_weights = darknet->weights;
  }
  // The ONNX models where they are: a camera that loads one fails without it.
  models.face = testing::shared_file(kScrfdModel);
  models.parking = testing::shared_file(kParkingModel);
  testing::lay_out_models(dir_.path(), models, "models");
  cwd_ = std::make_unique<testing::ScopedCurrentDir>(dir_.path());
}

Library::~Library() {
  testing::release_models(state);
}

// The shared files are looked up first only for the check, so that a missing model is reported as
// such and not as a failed updatecam. "models/" is relative and resolves through the directory
// that the constructor entered.
void Library::load(int camera, bool detector, bool face, bool parking) {
  if (face) required_shared_file(kScrfdModel);
  if (parking) required_shared_file(kParkingModel);
  const int result = updatecam(state, camera, detector, false, face, parking, "models/");
  if (result != 1) {
    throw std::runtime_error("updatecam failed for camera " + std::to_string(camera));
  }
}

void BareNet::forward() {
  net.setInput(blob);
  net.forward(outputs, names);
}

namespace {

// Backend and target are chosen before the first forward, so the buffers are set up for the
// configuration that gets timed.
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

// The first error of any thread, kept for the main thread.
class Failure {
 public:
  void record(const std::string& what) {
    // The first message wins. An empty one is replaced, because throw_if_any takes empty text to
    // mean that nothing failed.
    std::lock_guard<std::mutex> lock(mutex_);
    if (what_.empty()) what_ = what.empty() ? "unknown error" : what;
  }
  void throw_if_any() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!what_.empty()) throw std::runtime_error("a stream failed: " + what_);
  }

 private:
  std::mutex mutex_;
  std::string what_;
};

}  // namespace

BareNet bare_darknet(const DarknetFiles& files, const cv::Mat& frame) {
  // The cfg is parsed only for its input size, so the blob matches the network whichever model is
  // given.
  const DarknetNetwork plan = read_darknet_cfg(files.cfg.string());
  return finish_bare(
      cv::dnn::readNetFromDarknet(files.cfg.string(), files.weights.string()),
      cv::dnn::blobFromImage(frame, 1 / 255.0, cv::Size(plan.width, plan.height), {}, true, false));
}

BareNet bare_onnx(const fs::path& model, cv::Size input, const BlobStyle& style,
                  const cv::Mat& frame) {
  LetterboxBlob letterbox(input, style);
  letterbox.fill(frame);
  // Cloned so that the blob has storage of its own, as letterbox ends with this function.
  return finish_bare(cv::dnn::readNetFromONNX(model.string()), letterbox.blob().clone());
}

Paired paired(const std::function<void()>& entry, const std::function<void()>& forward,
              double seconds, int min_rounds) {
  // One untimed run of each side keeps first-call setup out of the figures.
  entry();
  forward();
  std::vector<double> entry_ms, forward_ms, ratios;
  const Clock::time_point start = Clock::now();
  // Goes on until both limits are met: min_rounds holds even when the time is already up.
  for (int round = 0; round < min_rounds || ms_since(start) < seconds * 1000.0; ++round) {
    double e = 0, f = 0;
    for (int half = 0; half < 2; ++half) {
      const Clock::time_point t = Clock::now();
      // Even rounds time entry first, odd rounds forward first.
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
  // The ratio is the median of the rounds' ratios, not the ratio of the medians: rounds of 10/8,
  // 30/20 and 12/10 ms give 1.25, where the medians alone would give 12/10 = 1.2.
  return {median(entry_ms), median(forward_ms), median(ratios), static_cast<int>(ratios.size())};
}

double WindowRun::fewest() const {
  return calls.empty() ? 0 : *std::min_element(calls.begin(), calls.end());
}
double WindowRun::most() const {
  return calls.empty() ? 0 : *std::max_element(calls.begin(), calls.end());
}

WindowRun run_window(int streams, int warmup_calls, double window_seconds,
                     const std::function<void(int)>& call) {
  const auto window =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(window_seconds));
  // The last thread through its warm-up opens the window; the others, calling on meanwhile,
  // read its end once it is set.
  std::mutex window_mutex;
  int warmed_up = 0;
  Clock::time_point start{}, end{};
  std::atomic<bool> open{false};
  Failure failure;
  std::atomic<bool> failed{false};
  struct Call {
    Clock::time_point began, ended;
  };
  // Sized before any thread starts and never resized after, so each thread appends to its own
  // element without a lock; the main thread reads them after the joins.
  std::vector<std::vector<Call>> made(static_cast<std::size_t>(streams));
  std::vector<std::thread> threads;
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&, s] {
      try {
        for (int i = 0; i < warmup_calls && !failed; ++i) call(s);
        {
          std::lock_guard<std::mutex> lock(window_mutex);
          // start and end are written under the mutex before open is set, so a thread that sees
          // open finds a valid end.
          if (++warmed_up == streams) {
            start = Clock::now();
            end = start + window;
            open = true;
          }
        }
        std::vector<Call>& mine = made[static_cast<std::size_t>(s)];
        while (!failed) {
          const Clock::time_point began = Clock::now();
          call(s);
          const Clock::time_point ended = Clock::now();
          // Calls made before the window opens are recorded too; the overlap computed after the
          // joins drops them.
          mine.push_back({began, ended});
          if (open) {
            std::lock_guard<std::mutex> lock(window_mutex);
            if (ended > end) break;
          }
        }
      } catch (const std::exception& e) {
        // A thread that fails in its warm-up never raises warmed_up, so the window would never
        // open; the failed flag is what ends the other threads' loops.
        failure.record(e.what());
        failed = true;
      } catch (...) {
        failure.record("");
        failed = true;
      }
    });
  }
  // Every thread is joined before a failure is thrown, since destroying a joinable std::thread
  // terminates the process.
  for (std::thread& thread : threads) thread.join();
  failure.throw_if_any();
  WindowRun run;
  double total = 0;
  for (const std::vector<Call>& calls : made) {
    double counted = 0;
    for (const Call& c : calls) {
      const double length = std::chrono::duration<double>(c.ended - c.began).count();
      // The overlap of call and window, negative when they do not meet. For a window from 10 to 15
      // s, a call from 14 to 16 s has 1 s inside out of 2 and counts 0.5, but adds no latency
      // because it ends outside.
      const double inside =
          std::chrono::duration<double>(std::min(c.ended, end) - std::max(c.began, start)).count();
      if (inside <= 0 || length <= 0) continue;
      counted += std::min(1.0, inside / length);
      if (c.began >= start && c.ended <= end) run.latencies.push_back(length * 1000.0);
    }
    run.calls.push_back(counted);
    total += counted;
  }
  run.fps = window_seconds > 0 ? total / window_seconds : 0.0;
  return run;
}

void run_once_each(int streams, const std::function<void(int)>& call) {
  run_window(streams, 0, 0.0, call);  // the window closes as it opens: one call each
}

}  // namespace framelens::bench
