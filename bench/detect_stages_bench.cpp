// Where a detect call's time goes beside the network's forward, on the XNNPACK engine: each
// stage of the call timed on its own, interleaved round by round with the whole call and the
// bare forward, at 1 and at 4 threads, with the load average before and after each table.
//
//   parking   yolox-nano 416 (YOLOv6 layout) on the 1312x816 parking picture: letterbox, the
//             forward with its outputs left in the engine's buffers and with their hand-over in
//             the ONNX layout (OnnxModel::run, the "forward" the shares are of), row decoding,
//             mapping and suppression; the letterbox and forward in turn on the calling thread,
//             and with the letterbox on the forward's leased threads (as detect runs them)
//   faces     SCRFD 2.5g 640 on the 26-face group picture: the same stages, anchor decoding
//   darknet   yolo-fastest-1.1 and -1.1-xl on dog.jpg at 1280x720: the input (resize and
//             channels-last floats), the forward (its [yolo] host steps included), decoding
//             and suppression
//
//   yolov4    YOLOv4 608 with random weights at 15 threads, the same stages as darknet (only
//             when asked for)
//
// Usage: detect_stages_bench [--rounds N] [--only parking|faces|darknet|yolov4]
//                            [--yolov4-weights FILE]
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/side_by_side.h"
#include "components/darknet/darknet_backend.h"
#include "components/darknet/darknet_engine_net.h"
#include "components/darknet/darknet_input.h"
#include "components/darknet/yolo_decode.h"
#include "components/onnx/onnx_model.h"
#include "components/onnx/onnx_shape.h"
#include "components/runtime/resize_bands.h"
#include "components/scrfd/scrfd_decode.h"
#include "components/scrfd/scrfd_onnx_backend.h"
#include "components/xnnpack/nhwc_network.h"
#include "components/yolov6/yolov6_decode.h"
#include "components/yolov6/yolov6_onnx_backend.h"
#include "testkit/shared_files.h"

namespace framelens {
namespace {

using bench::load_average;
using bench::median;
using bench::milliseconds;
using bench::set_engine;
using bench::use_threads;

struct Stage {
  std::string name;
  std::function<void()> run;
  std::vector<double> ms;
};

// The frame resized to `out`'s size on the calling thread as the inputs resize it: the library's
// own rows in one band where they are exact, else one cv::resize.
void own_rows(const cv::Mat& frame, cv::Mat& out, ExactResizeBands& planner) {
  planner.resize_on_this_thread(frame, out, 1, [](const cv::Rect&) {});
}

// Every stage once per round, in order, after two rounds untimed; then one line per stage:
// its median and its share of the forward's median (the stage named "forward").
void report(const std::string& title, std::vector<Stage>& stages, int rounds,
            const std::vector<int>& thread_counts = {1, 4}) {
  for (int threads : thread_counts) {
    use_threads(threads);
    for (Stage& s : stages) s.ms.clear();
    const std::string before = load_average();
    for (int r = 0; r < rounds + 2; ++r) {
      for (Stage& s : stages) {
        const double ms = milliseconds(s.run);
        if (r >= 2) s.ms.push_back(ms);
      }
    }
    double forward = 0;
    for (const Stage& s : stages) {
      if (s.name == "forward") forward = median(s.ms);
    }
    std::printf("\n%s, %d thread(s), %d rounds; load average %s before, %s after\n\n",
                title.c_str(), threads, rounds, before.c_str(), load_average().c_str());
    std::printf("| stage | median ms | / forward |\n|---|---|---|\n");
    for (const Stage& s : stages) {
      const double m = median(s.ms);
      std::printf("| %s | %.3f | %.3f |\n", s.name.c_str(), m, forward > 0 ? m / forward : 0.0);
    }
    std::fflush(stdout);
  }
  use_threads(0);
}

void parking(int rounds) {
  const std::string model = testing::shared_file("models/yolox_nano_yolov6io_416.onnx").string();
  const cv::Mat frame =
      cv::imread(testing::shared_file("media/parking_cctv_qengineering.jpg").string());
  set_engine(false);
  OnnxModel onnx(model, InferenceTarget::cpu(), "parking", {416, 416}, yolov6_blob_style());
  Yolov6OnnxBackend backend(model, InferenceTarget::cpu());
  std::vector<cv::Mat> outputs;
  onnx.fill(frame);
  onnx.run(outputs);
  int rows = 0, columns = 0;
  yolov6_rows_shape(float_output_shapes(outputs, "parking").at(0), rows, columns);
  LetterboxGeometry geometry = onnx.fill(frame);
  std::vector<Yolov6Detection> decoded, mapped;
  std::vector<Boxf> found;
  // The letterbox's two passes on their own: the 8-bit resize, and the bytes to floats.
  const std::array<float, 256> values = blob_value_table(yolov6_blob_style());
  const ByteAffine affine = byte_affine(values, yolov6_blob_style());
  cv::Mat scaled;
  cv::resize(frame, scaled, geometry.content, 0, 0, cv::INTER_LINEAR);
  ExactResizeBands planner;
  std::vector<float> floats(static_cast<std::size_t>(416) * 416 * 3);
  std::vector<Stage> stages = {
      {"letterbox", [&] { geometry = onnx.fill(frame); }, {}},
      {"  resize alone",
       [&] { cv::resize(frame, scaled, geometry.content, 0, 0, cv::INTER_LINEAR); },
       {}},
      {"  resize alone, the library's rows", [&] { own_rows(frame, scaled, planner); }, {}},
      {"  to floats alone, through the table",
       [&] { bytes_to_rgb_floats(scaled, values, floats.data(), 416 * 3); },
       {}},
      {"  to floats alone",
       [&] { bytes_to_rgb_floats(scaled, values, floats.data(), 416 * 3, affine); },
       {}},
      {"forward, outputs left in place", [&] { onnx.run_in_place(); }, {}},
      {"forward", [&] { onnx.run(outputs); }, {}},
      {"decode rows",
       [&] {
         decoded.clear();
         decode_yolov6_rows(outputs[0].ptr<float>(), rows, columns, 0.5f, decoded);
       },
       {}},
      {"to frame and suppress",
       [&] {
         mapped = decoded;
         yolov6_to_frame(mapped, geometry);
         suppress_yolov6(mapped, 0.45f, 100, kYolov6ClassNms);
       },
       {}},
      {"letterbox, then forward",
       [&] {
         geometry = onnx.fill(frame);
         onnx.run(outputs);
       },
       {}},
      {"letterbox on the forward's threads, forward",
       [&] { geometry = onnx.run(frame, outputs); },
       {}},
      {"detect",
       [&] {
         found.clear();
         backend.detect(frame, found, 0.5f, 0.45f, 100, kYolov6ClassNms);
       },
       {}},
  };
  report("yolox-nano 416 (YOLOv6 layout), 1312x816 parking picture", stages, rounds);
}

void faces(int rounds) {
  const std::string model =
      testing::shared_file("models/scrfd_2.5g_bnkps_shape640x640.onnx").string();
  const cv::Mat frame = cv::imread(testing::shared_file("media/faces_group_26.jpg").string());
  set_engine(false);
  OnnxModel onnx(model, InferenceTarget::cpu(), "faces", {640, 640}, scrfd_blob_style());
  ScrfdOnnxBackend backend(model, InferenceTarget::cpu());
  std::vector<cv::Mat> outputs;
  onnx.fill(frame);
  onnx.run(outputs);
  const std::vector<ScrfdLevel> levels =
      plan_scrfd_levels(float_output_shapes(outputs, "faces"), onnx.input_size());
  LetterboxGeometry geometry = onnx.fill(frame);
  std::vector<ScrfdFace> decoded, mapped;
  std::vector<BoxfWithLandmarksType> found;
  std::vector<Stage> stages = {
      {"letterbox", [&] { geometry = onnx.fill(frame); }, {}},
      {"forward, outputs left in place", [&] { onnx.run_in_place(); }, {}},
      {"letterbox on the forward's threads, forward in place",
       [&] { geometry = onnx.run_in_place(frame); },
       {}},
      {"forward", [&] { onnx.run(outputs); }, {}},
      {"decode anchors",
       [&] {
         decoded.clear();
         for (const ScrfdLevel& l : levels) {
           decode_scrfd_level(l, outputs[l.score_output].ptr<float>(),
                              outputs[l.box_output].ptr<float>(),
                              outputs[l.landmark_output].ptr<float>(), 0.6f, decoded);
         }
       },
       {}},
      {"to frame and suppress",
       [&] {
         mapped = decoded;
         found.clear();
         finish_scrfd_faces(mapped, geometry, 0.45f, 400, found);
       },
       {}},
      {"detect",
       [&] {
         found.clear();
         backend.detect(frame, found, 0.6f, 0.45f, 400);
       },
       {}},
  };
  report("SCRFD 2.5g 640, 26-face group picture", stages, rounds);
}

void darknet(const std::string& name, int rounds, std::string weights = {},
             const std::vector<int>& thread_counts = {1, 4, 15}) {
  const std::string cfg = testing::shared_file("models/" + name + ".cfg").string();
  if (weights.empty()) weights = testing::shared_file("models/" + name + ".weights").string();
  const DarknetFiles files = open_darknet_files(cfg, weights);
  DarknetEngineNet engine(files);
  DarknetInstance detector(files, InferenceTarget::cpu(), true);
  cv::Mat frame = cv::imread(testing::shared_file("media/dog.jpg").string());
  cv::resize(frame, frame, {1280, 720});
  DarknetInput input({files.plan.width, files.plan.height});
  YoloCandidates candidates;
  cv::Mat shrunk(files.plan.height, files.plan.width, frame.type());
  ExactResizeBands planner;
  std::vector<Stage> stages = {
      {"input", [&] { input.prepare_channels_last(frame, engine.input()); }, {}},
      // Straight after the one above: the frame and the input tensor in the caches.
      {"  input again, warm", [&] { input.prepare_channels_last(frame, engine.input()); }, {}},
      {"  resize alone, one call",
       [&] {
         cv::resize(frame, shrunk, {files.plan.width, files.plan.height}, 0, 0, cv::INTER_LINEAR);
       },
       {}},
      {"  resize alone, the library's rows", [&] { own_rows(frame, shrunk, planner); }, {}},
      {"forward", [&] { engine.run(); }, {}},
      // The input made on the forward's leased threads, as the detect call makes it.
      {"input on the forward's threads, and forward", [&] { engine.run(input, frame); }, {}},
      {"decode rows",
       [&] {
         candidates.clear();
         for (std::size_t i = 0; i < engine.heads(); ++i) {
           collect_yolo_candidates(engine.head_rows(i), 0.25f, frame.size(), candidates);
         }
       },
       {}},
      {"  decode rows, one pass each",
       [&] {
         candidates.clear();
         for (std::size_t i = 0; i < engine.heads(); ++i) {
           collect_yolo_candidates(engine.head_rows(i), 0.25f, frame.size(), candidates, 1);
         }
       },
       {}},
      {"suppress", [&] { select_detections(candidates, frame.size()); }, {}},
      {"detect", [&] { detector.detect(frame, 0.25f); }, {}},
  };
  candidates.clear();
  input.prepare_channels_last(frame, engine.input());
  engine.run();
  for (std::size_t i = 0; i < engine.heads(); ++i) {
    collect_yolo_candidates(engine.head_rows(i), 0.25f, frame.size(), candidates);
  }
  const std::size_t kept = select_detections(candidates, frame.size()).size();
  report(name + ", dog.jpg at 1280x720, " + std::to_string(candidates.size()) + " candidates, " +
             std::to_string(kept) + " kept",
         stages, rounds, thread_counts);
}

}  // namespace
}  // namespace framelens

int main(int argc, char** argv) {
  int rounds = 40;
  std::string only;
  std::string yolov4_weights = "/tmp/yolov4_random.weights";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--yolov4-weights") == 0) yolov4_weights = argv[i + 1];
  }
  if (!framelens::nhwc::engine_available()) {
    std::printf("the XNNPACK engine is not available: %s\n",
                framelens::nhwc::engine_unavailable_reason().c_str());
    return 1;
  }
  if (only.empty() || only == "parking") framelens::parking(rounds);
  if (only.empty() || only == "faces") framelens::faces(rounds);
  if (only.empty() || only == "darknet") {
    framelens::darknet("yolo-fastest-1.1", rounds);
    framelens::darknet("yolo-fastest-1.1-xl", rounds);
  }
  // Random weights (shared/tools/gen_darknet_weights.py): every cell's scores near a half, so
  // decoding and suppression see far more candidates than trained weights give.
  if (only == "yolov4") framelens::darknet("yolov4", rounds, yolov4_weights, {15});
  return 0;
}
