// What every scale measurement shares: result rows, the library in a folder of its own, bare
// cv::dnn networks as the reference, and threads that call together over a fixed time window.
#ifndef FRAMELENS_BENCH_SCALE_HARNESS_H
#define FRAMELENS_BENCH_SCALE_HARNESS_H

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "client/statistics.h"
#include "components/onnx/letterbox.h"
#include "registry/library_state.h"
#include "testkit/shared_files.h"
#include "testkit/temp_dir.h"

namespace CLI {
class App;
}

namespace framelens::bench {

using Clock = std::chrono::steady_clock;
using app::median;
using app::percentile;  // percent from 0 to 100, nearest rank
using testing::required_shared_file;

double ms_since(Clock::time_point start);
double resident_mb();  // resident memory of this process; throws where the system does not say
std::string fixed(double value, int digits);

// Options every command takes.
struct CommonOptions {
  std::string results;         // rows are appended here; standard output when empty
  std::string yolov4_weights;  // random weights of the right size for yolov4.cfg
  int cv_threads = -1;         // cv::setNumThreads before anything runs, as a host may call it
};

// Rows: "row<TAB>key<TAB>figure<TAB>measured<TAB>reference<TAB>ratio<TAB>target<TAB>met" and
// "plot<TAB>model<TAB>cameras<TAB>library fps<TAB>bare fps<TAB>ratio".
class Results {
 public:
  explicit Results(const std::string& path);
  void row(const std::string& key, const std::string& figure, const std::string& measured,
           const std::string& reference, double ratio, const std::string& target, bool met,
           int digits = 3);
  void info(const std::string& key, const std::string& figure, const std::string& measured,
            const std::string& reference, double ratio);
  void line(const std::string& text);

 private:
  std::ofstream file_;
};

// The shared face and parking models, relative to the shared folder.
inline constexpr char kScrfdModel[] = "models/scrfd_2.5g_bnkps_shape640x640.onnx";
inline constexpr char kParkingModel[] = "models/yolox_nano_yolov6io_416.onnx";

struct DarknetFiles {
  std::string name;
  std::filesystem::path cfg;
  std::filesystem::path weights;
};
// yolo-fastest (the shared yolo-fastest-1.1-xl) or yolov4 (the shared cfg, random weights).
DarknetFiles darknet_files(const std::string& model, const CommonOptions& options);

cv::Mat frame_1280x720(const std::string& media);
// The group photo kept in its proportions, centred on a black 1280x720 frame.
cv::Mat faces_frame();

// The library in a folder of its own (the current directory while it lives): the darknet files
// under their fixed names, and the shared face and parking models in models/ under theirs.
class Library {
 public:
  explicit Library(const DarknetFiles* darknet);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  void load(int camera, bool detector, bool face, bool parking);
  LibraryState state;

 private:
  testing::TempDir dir_;
  std::unique_ptr<testing::ScopedCurrentDir> cwd_;
};

// A bare cv::dnn network on a fixed input blob: the reference of every figure.
struct BareNet {
  cv::dnn::Net net;
  std::vector<std::string> names;
  cv::Mat blob;
  std::vector<cv::Mat> outputs;
  void forward();
};
BareNet bare_darknet(const DarknetFiles& files, const cv::Mat& frame);
BareNet bare_onnx(const std::filesystem::path& model, cv::Size input, const BlobStyle& style,
                  const cv::Mat& frame);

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
              double seconds, int min_rounds);

// What `streams` threads did in a window that every one of them was calling through: each call
// counts with the share of its duration that lies inside the window, so that a call under way
// at either edge counts in part and slow calls do not round the figure down.
struct WindowRun {
  double fps = 0;                 // calls of all streams per second of the window
  std::vector<double> calls;      // per stream
  std::vector<double> latencies;  // of the calls wholly inside the window, ms
  double fewest() const;
  double most() const;
};

// Each of `streams` threads makes warmup_calls calls, then goes on calling; the window opens
// when the last thread is through its warm-up and lasts window_seconds, and each thread stops
// with its first call that ends after it. call(stream) is one frame. A call that throws, in
// the warm-up or later, stops every thread and is reported as std::runtime_error.
WindowRun run_window(int streams, int warmup_calls, double window_seconds,
                     const std::function<void(int)>& call);

// Each of `streams` threads makes one call, all at about the same time.
void run_once_each(int streams, const std::function<void(int)>& call);

std::vector<int> parse_list(const std::string& text);

// The measurements, each a subcommand of scale_bench.
void add_overhead(CLI::App& app, const CommonOptions& common);
void add_throughput(CLI::App& app, const CommonOptions& common);
void add_memory(CLI::App& app, const CommonOptions& common);
void add_lock(CLI::App& app, const CommonOptions& common);
void add_sweep(CLI::App& app, const CommonOptions& common);

}  // namespace framelens::bench

#endif  // FRAMELENS_BENCH_SCALE_HARNESS_H
