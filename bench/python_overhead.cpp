// What the Python module adds to a library call: the same calls on the same frames, once
// straight through the library's function as the framelens program makes them, once as
// cam.detect(frame) (detect_faces, detect_parking) from Python, in one process on one loaded
// library, alternating round by round. Prints a markdown table of medians per call.
//
//   framelens_python_overhead [ROUNDS [CALLS]]      (default 60 rounds of 1 call per path; --help)
//
// Each round times CALLS calls of each path, the order of the two paths swapped every round so
// that a drift of the machine's load falls on both; the overhead is the median of the rounds'
// differences, which a busy machine blurs. Two kinds of rows pin the module's own cost down
// exactly: a camera without models (the call's fixed cost) and, when the tests' stand-in
// library is built, its calls, which write records at once (the cost of turning records, a
// face and its JPEG into Python objects).
//
// Needs the shared models and media (FRAMELENS_SHARED_DIR, else ../shared of the project).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <CLI/CLI.hpp>
#include <opencv2/imgcodecs.hpp>

#include "client/face_snapshots.h"
#include "client/library_loader.h"
#include "client/model_layout.h"
#include "client/statistics.h"
#include "testkit/shared_files.h"

namespace fs = std::filesystem;
namespace py = pybind11;
using framelens::app::LibraryFunctions;
using framelens::app::median;

namespace {

using Clock = std::chrono::steady_clock;

py::array_t<std::uint8_t> numpy_copy(const cv::Mat& image) {
  py::array_t<std::uint8_t> array({image.rows, image.cols, 3});
  for (int row = 0; row < image.rows; ++row) {
    std::memcpy(array.mutable_data(row), image.ptr(row), static_cast<std::size_t>(image.cols) * 3);
  }
  return array;
}

struct Case {
  std::string call;
  std::string frame_name;
  std::function<int()> cpp;  // one library call as the host makes it
  py::object python;         // cam.<method>
  py::object frame;
  double cpp_median = 0;  // seconds per call, once measured
};

// What the module does with the slots of one face call besides building Python objects: each
// slot's name parsed and its snapshot text decoded, as Camera.detect_faces reads them.
std::size_t read_slots(const framelens::app::FaceSlots& slots, int count) {
  std::size_t bytes = 0;
  for (int slot = 0; slot < count; ++slot) {
    if (!framelens::app::parse_snapshot_name(slots.name(slot))) return 0;
    const auto jpeg = framelens::app::base64_decode(slots.text(slot));
    if (!jpeg) return 0;
    bytes += jpeg->size();
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"What the Python module adds to each library call"};
  int rounds = 60;
  int calls = 1;
  app.add_option("rounds", rounds, "rounds, each path timed once per round")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("calls", calls, "calls of each path per round")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  const fs::path shared = framelens::testing::shared_dir();
  const fs::path models = shared / "models";
  if (!fs::exists(models / "yolo-fastest-1.1-xl.weights")) {
    std::cerr << "python_overhead: the shared models are not in " << models << "\n";
    return 2;
  }
  using framelens::app::ModelFile;
  const std::vector<ModelFile> files = {
      {framelens::kDarknetCfgFile, models / "yolo-fastest-1.1-xl.cfg", "", ""},
      {framelens::kDarknetWeightsFile, models / "yolo-fastest-1.1-xl.weights", "", ""},
      {framelens::kFaceModelFile, models / "scrfd_2.5g_bnkps_shape640x640.onnx", "", ""},
      {framelens::kParkingModelFile, models / "yolox_nano_yolov6io_416.onnx", "", ""}};
  const framelens::app::ModelWorkspace workspace(files);

  const auto library = framelens::app::LoadedLibrary::load(FRAMELENS_LIBRARY_PATH);
  const LibraryFunctions& f = library->functions();
  f.initialize();
  constexpr int kCppCamera = 1;
  constexpr int kPythonCamera = 2;
  constexpr int kBareCamera = 3;  // no models: the call's fixed cost only
  {
    const framelens::app::ScopedWorkingDir working_dir(workspace.dir());
    if (f.initcam(kCppCamera, true) != 1 ||
        f.updatecam(kCppCamera, true, false, true, true, workspace.model_folder().c_str()) != 1 ||
        f.initcam(kBareCamera, false) != 1) {
      std::cerr << "python_overhead: the library could not load the models\n";
      return 1;
    }
  }

  py::scoped_interpreter interpreter;
  py::module_::import("sys").attr("path").attr("insert")(0, FRAMELENS_PYTHON_MODULE_DIR);
  py::module_ framelens = py::module_::import("framelens");
  py::object lib = framelens.attr("Library")(FRAMELENS_LIBRARY_PATH);
  py::object camera = lib.attr("camera")(kPythonCamera, py::arg("objects") = true,
                                         py::arg("faces") = true, py::arg("parking") = true,
                                         py::arg("model_folder") = workspace.dir().string());
  py::object bare_camera = lib.attr("camera")(kBareCamera);
  py::dict scope;
  py::exec(R"(
import time
def timed(call, frame, calls):
    start = time.perf_counter()
    for _ in range(calls):
        call(frame)
    return time.perf_counter() - start
)",
           scope);
  py::object timed = scope["timed"];

  std::vector<DetectionRecord> records(framelens::kDetectionRecords);
  std::vector<DetectionRecord*> record_pointers;
  for (DetectionRecord& record : records) record_pointers.push_back(&record);
  std::vector<ParkingRecord> parking(framelens::kParkingRecords);
  std::vector<ParkingRecord*> parking_pointers;
  for (ParkingRecord& record : parking) parking_pointers.push_back(&record);
  framelens::app::FaceSlots slots;

  std::vector<Case> cases;
  // faces_group_26.jpg fills all nine face slots (about 107 KB of snapshot text per call).
  for (const char* name : {"dog.jpg", "faces_8_children.jpg", "faces_group_26.jpg"}) {
    const cv::Mat image = cv::imread((shared / "media" / name).string(), cv::IMREAD_COLOR);
    if (image.empty()) {
      std::cerr << "python_overhead: cannot read " << name << "\n";
      return 2;
    }
    slots.ensure_capacity(image.cols, image.rows);
    const py::object frame = numpy_copy(image);
    const bool faces_only = std::string(name) == "faces_group_26.jpg";
    if (!faces_only) {
      cases.push_back({"detect", name,
                       [&f, image, &record_pointers] {
                         return f.detect(image, kCppCamera, record_pointers.data());
                       },
                       camera.attr("detect"), frame});
    }
    if (std::string(name) == "dog.jpg") {
      cases.push_back({"detect, no model", name,
                       [&f, image, &record_pointers] {
                         return f.detect(image, kBareCamera, record_pointers.data());
                       },
                       bare_camera.attr("detect"), frame});
      continue;
    }
    cases.push_back({"detect_face", name,
                     [&f, image, &slots] {
                       slots.clear();
                       return f.detect_face(image, kCppCamera, 0, 0, false, slots.texts(),
                                            slots.names(), slots.track_ids());
                     },
                     camera.attr("detect_faces"), frame});
    if (faces_only) continue;
    cases.push_back({"detect_parking_lot", name,
                     [&f, image, &parking_pointers] {
                       return f.detect_parking_lot(image, kCppCamera, parking_pointers.data());
                     },
                     camera.attr("detect_parking"), frame});
  }

#if defined(FRAMELENS_FAKE_LIBRARY_PATH)
  // The stand-in library: records at once, so the difference is the module's work alone.
  const auto stand_in = framelens::app::LoadedLibrary::load(FRAMELENS_FAKE_LIBRARY_PATH);
  const LibraryFunctions& s = stand_in->functions();
  {
    const framelens::app::ScopedWorkingDir working_dir(workspace.dir());
    s.initcam(kCppCamera, true);
    s.updatecam(kCppCamera, true, false, true, true, workspace.model_folder().c_str());
  }
  py::object stand_in_camera =
      framelens.attr("Library")(FRAMELENS_FAKE_LIBRARY_PATH)
          .attr("camera")(kPythonCamera, py::arg("objects") = true, py::arg("faces") = true,
                          py::arg("parking") = true,
                          py::arg("model_folder") = workspace.dir().string());
  {
    const cv::Mat image =
        cv::imread((shared / "media" / "faces_8_children.jpg").string(), cv::IMREAD_COLOR);
    const py::object frame = numpy_copy(image);
    const std::string name = "faces_8_children.jpg, stand-in";
    cases.push_back({"detect", name,
                     [&s, image, &record_pointers] {
                       return s.detect(image, kCppCamera, record_pointers.data());
                     },
                     stand_in_camera.attr("detect"), frame});
    cases.push_back({"detect_face", name,
                     [&s, image, &slots] {
                       slots.clear();
                       return s.detect_face(image, kCppCamera, 0, 0, false, slots.texts(),
                                            slots.names(), slots.track_ids());
                     },
                     stand_in_camera.attr("detect_faces"), frame});
    cases.push_back({"detect_parking_lot", name,
                     [&s, image, &parking_pointers] {
                       return s.detect_parking_lot(image, kCppCamera, parking_pointers.data());
                     },
                     stand_in_camera.attr("detect_parking"), frame});
  }
#endif

  std::printf("| call | frame | records | C++ ms | Python ms | overhead us | overhead %% |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (Case& c : cases) {
    const int count = c.cpp();
    c.python(c.frame);  // warm both paths
    std::vector<double> cpp_times, python_times, differences;
    const auto time_cpp = [&] {
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < calls; ++i) c.cpp();
      return std::chrono::duration<double>(Clock::now() - start).count() / calls;
    };
    const auto time_python = [&] { return timed(c.python, c.frame, calls).cast<double>() / calls; };
    for (int round = 0; round < rounds; ++round) {
      double cpp = 0;
      double python = 0;
      if (round % 2 == 0) {
        cpp = time_cpp();
        python = time_python();
      } else {
        python = time_python();
        cpp = time_cpp();
      }
      cpp_times.push_back(cpp);
      python_times.push_back(python);
      differences.push_back(python - cpp);
    }
    const double cpp = median(cpp_times);
    c.cpp_median = cpp;
    const double overhead = median(differences);
    std::printf("| %s | %s | %d | %.3f | %.3f | %.1f | %.2f |\n", c.call.c_str(),
                c.frame_name.c_str(), count, cpp * 1e3, median(python_times) * 1e3, overhead * 1e6,
                cpp > 0 ? 100.0 * overhead / cpp : 0.0);
  }
  // The slots' reading apart from the machine's scatter, on the call that fills all nine.
  for (Case& c : cases) {
    if (c.call != "detect_face" || c.frame_name != "faces_group_26.jpg") continue;
    const int count = c.cpp();
    std::size_t text_bytes = 0;
    for (int slot = 0; slot < count; ++slot) text_bytes += slots.text(slot).size();
    std::vector<double> times;
    std::size_t jpeg_bytes = 0;
    for (int round = 0; round < 10 * rounds; ++round) {
      const Clock::time_point start = Clock::now();
      jpeg_bytes = read_slots(slots, count);
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double reading = median(times);
    std::printf(
        "| reading the slots | %s | %d | %zu KB of text to %zu KB of JPEG | | %.1f | %.2f |\n",
        c.frame_name.c_str(), count, text_bytes / 1000, jpeg_bytes / 1000, reading * 1e6,
        c.cpp_median > 0 ? 100.0 * reading / c.cpp_median : 0.0);
  }
  std::printf(
      "\n%d rounds of %d calls per path, in alternating order; overhead: median of the "
      "per-round differences.\n",
      rounds, calls);
  return 0;
}
