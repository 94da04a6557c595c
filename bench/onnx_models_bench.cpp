// SCRFD::detect and YOLOv6::detect on a 1280x720 frame against a bare cv::dnn forward of the same
// network on the same blob, with the pre- and post-processing timed on their own as well.
//
// The *_Overhead benchmarks interleave one detect call and one bare forward per iteration, so
// that load from other processes falls on both alike; they report both times and
// overhead_pct = (detect - forward) / forward. The argument is cv::setNumThreads (0: OpenCV's
// default, all cores).
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/onnx/letterbox.h"
#include "components/scrfd/scrfd.h"
#include "components/scrfd/scrfd_decode.h"
#include "components/scrfd/scrfd_onnx_backend.h"
#include "components/yolov6/yolov6.h"
#include "components/yolov6/yolov6_decode.h"
#include "components/yolov6/yolov6_onnx_backend.h"
#include "testkit/shared_files.h"

namespace framelens {
namespace {

// The benchmarks pass 640x640 along with this model and 416x416 along with the next one; a model
// with another input size needs those literals changed too.
constexpr char kScrfdModel[] = "models/scrfd_2.5g_bnkps_shape640x640.onnx";
constexpr char kYoloModel[] = "models/yolox_nano_yolov6io_416.onnx";

// A 1280x720 frame made from a picture: scaled to the frame's height, centred on grey.
cv::Mat frame_1280x720(const std::string& media) {
  const cv::Mat picture = cv::imread(testing::shared_file(media).string());
  // imread returns an empty image instead of throwing. Passing the emptiness on lets ready() skip
  // the benchmark, and keeps the divisions below from having a zero divisor.
  if (picture.empty()) return {};
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar::all(114));
  // The smaller ratio makes the picture fit both ways. 1600x1200 gives min(0.8, 0.6) = 0.6, so
  // 960x720 with 160 grey columns on either side; a picture wider than 16:9 is bound by its width
  // and gets grey above and below.
  const double scale = std::min(1280.0 / picture.cols, 720.0 / picture.rows);
  cv::Mat scaled;
  cv::resize(picture, scaled, {}, scale, scale, cv::INTER_AREA);
  scaled.copyTo(
      frame(cv::Rect((1280 - scaled.cols) / 2, (720 - scaled.rows) / 2, scaled.cols, scaled.rows)));
  return frame;
}

// The shared files, or a skip with the reason.
bool ready(benchmark::State& state, const char* model, const cv::Mat& frame) {
  // Runs before any network is built, because loading a missing model would throw. A caller must
  // return at once on false, as the benchmark is then already marked as skipped.
  if (testing::shared_file(model).empty() || frame.empty()) {
    state.SkipWithError("needs the shared models and media folder beside the project");
    return false;
  }
  return true;
}

// Sets OpenCV's thread count for one benchmark and restores it at the end of the scope; the count
// is process-wide and would otherwise leak into the next benchmark. An argument of 0 leaves the
// current count alone. It reads range(0), so a benchmark using it must be registered with Arg.
struct Threads {
  explicit Threads(const benchmark::State& state) : previous(cv::getNumThreads()) {
    if (state.range(0) > 0) cv::setNumThreads(static_cast<int>(state.range(0)));
  }
  ~Threads() { cv::setNumThreads(previous); }
  int previous;
};

// The network on its own, as the detectors run it.
struct BareNet {
  BareNet(const char* model, cv::Size input, const BlobStyle& style, const cv::Mat& frame)
      : net(cv::dnn::readNetFromONNX(testing::shared_file(model).string())),
        names(net.getUnconnectedOutLayersNames()),
        letterbox(input, style) {
    // Fixes OpenCV's own CPU path, so the figures do not depend on the default backend of the
    // build.
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    // The blob is filled once and never again, so forward() carries no preprocessing cost. The
    // forward here takes the first-run setup out of the timed loops and leaves real outputs for
    // the decode benchmarks.
    letterbox.fill(frame);
    forward();
  }
  void forward() {
    net.setInput(letterbox.blob());
    // Runs to all the unconnected outputs, with outputs[i] belonging to names[i]. The vector is a
    // member so that it is kept from one forward to the next.
    net.forward(outputs, names);
  }
  // Members are initialised in this order, and names is read from net, so net must stay first.
  cv::dnn::Net net;
  std::vector<std::string> names;
  LetterboxBlob letterbox;
  std::vector<cv::Mat> outputs;
};

using Clock = std::chrono::steady_clock;
// The fractional duration keeps parts of a millisecond: 1500 microseconds come back as 1.5. The
// steady clock does not jump when the system time is adjusted.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Times `detect` and the bare forward alternately in every iteration, so that a change in the
// machine's load touches both sides of the overhead alike.
template <typename Detect>
void time_against_bare(benchmark::State& state, Detect detect, BareNet& bare) {
  // Both sums run over all iterations. The time the benchmark library reports itself covers both
  // calls together, so the split is visible only in the counters.
  double detect_ms = 0, forward_ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    detect();
    detect_ms += ms_since(t0);
    const auto t1 = Clock::now();
    bare.forward();
    forward_ms += ms_since(t1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["detect_ms"] = detect_ms / n;
  state.counters["forward_ms"] = forward_ms / n;
  // A ratio of totals, not a mean of per-iteration ratios: 220 ms against 200 ms gives 10 %. Noise
  // can make it negative when the two sides are close.
  state.counters["overhead_pct"] = 100.0 * (detect_ms - forward_ms) / forward_ms;
}

// ---- SCRFD ------------------------------------------------------------------------------------

const cv::Mat& crowd() {
  // Decoded on the first call and shared afterwards. The benchmarks first reach it through
  // ready(), so reading the picture stays out of the timed loops.
  static const cv::Mat frame = frame_1280x720("media/faces_group_26.jpg");
  return frame;
}

void BM_ScrfdDetect(benchmark::State& state) {
  if (!ready(state, kScrfdModel, crowd())) return;
  Threads threads(state);
  SCRFD scrfd(testing::shared_file(kScrfdModel).string());
  std::vector<BoxfWithLandmarksType> faces;
  // One untimed call takes the first-run costs, matching the forward that BareNet makes in its
  // constructor.
  scrfd.detect(crowd(), faces, 0.6f, 0.45f, 400);
  for (auto _ : state) {
    // Each call starts with an empty list, so the counter below shows one frame's faces; clear()
    // keeps the memory already allocated.
    faces.clear();
    scrfd.detect(crowd(), faces, 0.6f, 0.45f, 400);
  }
  state.counters["faces"] = static_cast<double>(faces.size());
}

void BM_ScrfdBareForward(benchmark::State& state) {
  if (!ready(state, kScrfdModel, crowd())) return;
  Threads threads(state);
  BareNet bare(kScrfdModel, {640, 640}, scrfd_blob_style(), crowd());
  for (auto _ : state) bare.forward();
}

void BM_ScrfdOverhead(benchmark::State& state) {
  if (!ready(state, kScrfdModel, crowd())) return;
  Threads threads(state);
  SCRFD scrfd(testing::shared_file(kScrfdModel).string());
  // A second, separate network beside the detector's own. Both are built while the same thread
  // count is in force.
  BareNet bare(kScrfdModel, {640, 640}, scrfd_blob_style(), crowd());
  std::vector<BoxfWithLandmarksType> faces;
  scrfd.detect(crowd(), faces, 0.6f, 0.45f, 400);
  time_against_bare(
      state,
      [&] {
        faces.clear();
        scrfd.detect(crowd(), faces, 0.6f, 0.45f, 400);
      },
      bare);
}

void BM_ScrfdPreprocess(benchmark::State& state) {
  if (!ready(state, kScrfdModel, crowd())) return;
  // Built outside the loop, so only fill() is timed. No Threads object here: the benchmark has no
  // argument and runs at the current thread count.
  LetterboxBlob letterbox({640, 640}, scrfd_blob_style());
  for (auto _ : state) benchmark::DoNotOptimize(letterbox.fill(crowd()));
}

// The same input made the usual way: a letterboxed copy and cv::dnn::blobFromImage, which
// allocate afresh on every frame.
void BM_ScrfdPreprocessBlobFromImage(benchmark::State& state) {
  if (!ready(state, kScrfdModel, crowd())) return;
  const LetterboxGeometry g = letterbox_geometry(crowd().size(), {640, 640}, true);
  for (auto _ : state) {
    cv::Mat scaled, boxed;
    cv::resize(crowd(), scaled, g.content);
    // The bottom and right borders take what is left over, so the sides always add up to 640 even
    // when the gap is odd. Content 360 high at offset 140 gets 640 - 360 - 140 = 140 rows below.
    cv::copyMakeBorder(scaled, boxed, g.offset.y, 640 - g.content.height - g.offset.y, g.offset.x,
                       640 - g.content.width - g.offset.x, cv::BORDER_CONSTANT, cv::Scalar());
    // The mean is subtracted before scaling, so 0 becomes -127.5 / 128 = -0.996 and 255 becomes
    // 0.996; the zero border ends at -0.996 as well. The flags swap blue and red and turn cropping
    // off, and the image already has the target size.
    cv::Mat blob = cv::dnn::blobFromImage(boxed, 1.0 / 128, {640, 640}, cv::Scalar::all(127.5),
                                          true, false, CV_32F);
    benchmark::DoNotOptimize(blob.data);
  }
}

void BM_ScrfdDecode(benchmark::State& state) {
  if (!ready(state, kScrfdModel, crowd())) return;
  BareNet bare(kScrfdModel, {640, 640}, scrfd_blob_style(), crowd());
  std::vector<std::vector<int>> shapes;
  // size.p points at the dims extents of the output, so the range copies its whole shape, whatever
  // its rank.
  for (const cv::Mat& m : bare.outputs) shapes.emplace_back(m.size.p, m.size.p + m.dims);
  const std::vector<ScrfdLevel> levels = plan_scrfd_levels(shapes, {640, 640});
  const LetterboxGeometry g = letterbox_geometry(crowd().size(), {640, 640}, true);
  std::vector<ScrfdFace> faces;
  std::vector<BoxfWithLandmarksType> out;
  for (auto _ : state) {
    faces.clear();
    out.clear();
    // Each level names the outputs that hold its scores, boxes and landmarks. Candidates of all
    // levels gather in faces before the finishing step, which therefore sees them together; the
    // thresholds repeat those of BM_ScrfdDetect, so the timings stay comparable.
    for (const ScrfdLevel& level : levels) {
      decode_scrfd_level(level, bare.outputs[level.score_output].ptr<float>(),
                         bare.outputs[level.box_output].ptr<float>(),
                         bare.outputs[level.landmark_output].ptr<float>(), 0.6f, faces);
    }
    finish_scrfd_faces(faces, g, 0.45f, 400, out);
  }
  state.counters["faces"] = static_cast<double>(out.size());
}

// ---- YOLOv6 -----------------------------------------------------------------------------------

const cv::Mat& square() {
  static const cv::Mat frame = [] {
    const cv::Mat picture =
        cv::imread(testing::shared_file("media/parking_cctv_qengineering.jpg").string());
    cv::Mat resized;
    // Stretched straight to 1280x720, without the grey borders of frame_1280x720. The guard is
    // needed because resize throws on an empty source; an empty result makes ready() skip.
    if (!picture.empty()) cv::resize(picture, resized, {1280, 720}, 0, 0, cv::INTER_AREA);
    return resized;
  }();
  return frame;
}

void BM_Yolov6Detect(benchmark::State& state) {
  if (!ready(state, kYoloModel, square())) return;
  Threads threads(state);
  YOLOv6 yolo(testing::shared_file(kYoloModel).string());
  std::vector<Boxf> found;
  // Untimed, so that first-run setup does not count towards the loop.
  yolo.detect(square(), found, 0.5f, 0.45f, 100, 2);
  for (auto _ : state) {
    found.clear();
    yolo.detect(square(), found, 0.5f, 0.45f, 100, 2);
  }
  state.counters["objects"] = static_cast<double>(found.size());
}

void BM_Yolov6BareForward(benchmark::State& state) {
  if (!ready(state, kYoloModel, square())) return;
  Threads threads(state);
  BareNet bare(kYoloModel, {416, 416}, yolov6_blob_style(), square());
  for (auto _ : state) bare.forward();
}

void BM_Yolov6Overhead(benchmark::State& state) {
  if (!ready(state, kYoloModel, square())) return;
  Threads threads(state);
  YOLOv6 yolo(testing::shared_file(kYoloModel).string());
  // Uses the same frame and input size as the detector, so the difference between the two times is
  // the work around the network.
  BareNet bare(kYoloModel, {416, 416}, yolov6_blob_style(), square());
  std::vector<Boxf> found;
  yolo.detect(square(), found, 0.5f, 0.45f, 100, 2);
  time_against_bare(
      state,
      [&] {
        found.clear();
        yolo.detect(square(), found, 0.5f, 0.45f, 100, 2);
      },
      bare);
}

void BM_Yolov6Preprocess(benchmark::State& state) {
  if (!ready(state, kYoloModel, square())) return;
  LetterboxBlob letterbox({416, 416}, yolov6_blob_style());
  for (auto _ : state) benchmark::DoNotOptimize(letterbox.fill(square()));
}

void BM_Yolov6Decode(benchmark::State& state) {
  if (!ready(state, kYoloModel, square())) return;
  BareNet bare(kYoloModel, {416, 416}, yolov6_blob_style(), square());
  const LetterboxGeometry g = letterbox_geometry(square().size(), {416, 416}, true);
  // A reference into bare.outputs; no further forward runs here, so every iteration decodes the
  // same values.
  const cv::Mat& rows = bare.outputs.at(0);
  std::vector<Yolov6Detection> detections;
  std::vector<Boxf> out;
  for (auto _ : state) {
    detections.clear();
    out.clear();
    // Dimension 1 is the number of rows and dimension 2 the values in each: a 1 x 3549 x 85 output
    // would be read as 3549 rows of 85.
    decode_yolov6_rows(rows.ptr<float>(), rows.size[1], rows.size[2], 0.5f, detections);
    // Works on detections in place, and comes before suppression, so overlaps are judged on boxes
    // already in frame coordinates.
    yolov6_to_frame(detections, g);
    append_yolov6_records(suppress_yolov6(detections, 0.45f, 100, kYolov6ClassNms), out);
  }
  state.counters["objects"] = static_cast<double>(out.size());
}

// Two runs each, at the default thread count and at two threads. Wall-clock time is used because
// the main thread's CPU time would miss the work of OpenCV's other threads.
BENCHMARK(BM_ScrfdDetect)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScrfdBareForward)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScrfdOverhead)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
// Registered without Arg, as the preprocessing and decoding benchmarks never read range(0).
BENCHMARK(BM_ScrfdPreprocess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScrfdPreprocessBlobFromImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScrfdDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Yolov6Detect)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Yolov6BareForward)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Yolov6Overhead)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Yolov6Preprocess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Yolov6Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace framelens

// Defines main(), so it has to stand outside the namespaces.
BENCHMARK_MAIN();
