// The records of the exported functions on both engines: the shared library loaded as a host
// loads it, one camera's networks loaded on XNNPACK and another's with FRAMELENS_ENGINE=opencv,
// and detect_face, detect_parking_lot and detect called for both on every shared medium. The
// records must agree: the same count and kinds, boxes and landmarks within a pixel.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "components/darknet/darknet_backend.h"
#include "components/onnx/onnx_model.h"
#include "components/runtime/engine_choice.h"
#include "components/scrfd/scrfd_onnx_backend.h"
#include "components/xnnpack/nhwc_network.h"
#include "components/yolov6/yolov6_onnx_backend.h"
#include "framelens/framelens.h"
#include "support/engine_comparison.h"
#include "support/shared_files.h"
#include "testkit/call_buffers.h"
#include "testkit/face_snapshots.h"
#include "testkit/temp_dir.h"

namespace framelens {
namespace {

namespace fs = std::filesystem;
using testing::ExportedLibrary;
using testing::NamedFrame;
using testing::ScopedEngine;

// The shared library, loaded once and kept to the end of the process: the ONNX models a camera
// loads stay until then by design, and the leak check at exit names them only while it is mapped.
ExportedLibrary& kept_library() {
  static ExportedLibrary* const library = new ExportedLibrary();
  return *library;
}

// Two cameras of the shared library given the same models, the first on the default engine and
// the second with FRAMELENS_ENGINE=opencv; each case has cameras of its own.
class ExportedEnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nhwc::engine_available()) GTEST_SKIP() << nhwc::engine_unavailable_reason();
    if (opencv_engine_forced()) GTEST_SKIP() << "FRAMELENS_ENGINE keeps every network on OpenCV";
    ASSERT_TRUE(library.ready()) << library.error();
    static int next_camera = 1;
    xnnpack_camera = next_camera++;
    opencv_camera = next_camera++;
  }

  // updatecam for both cameras with the same arguments, each under its engine setting.
  void load_both(bool detector, bool face, bool parking, const std::string& folder) {
    for (const auto& [camera, engine] :
         {std::pair<int, const char*>{xnnpack_camera, nullptr}, {opencv_camera, "opencv"}}) {
      const ScopedEngine scoped(engine);
      ::testing::internal::CaptureStdout();
      const int result = library.updatecam(camera, detector, false, face, parking, folder.c_str());
      const std::string printed = ::testing::internal::GetCapturedStdout();
      ASSERT_EQ(result, 1) << printed;
    }
  }

  ExportedLibrary& library = kept_library();
  int xnnpack_camera = 0;
  int opencv_camera = 0;
  testing::TempDir dir;
};

// The ONNX engine the library's own loading picks for a model under each setting: the exported
// functions do not say which engine a camera runs, so this is what makes the comparison one of
// two engines.
void expect_onnx_engines(const fs::path& model, cv::Size input, const BlobStyle& style) {
  const testing::OnnxModelPair pair =
      testing::load_on_both_engines(model.string(), model.filename().string(), input, style);
  EXPECT_EQ(pair.xnnpack->engine().engine, OnnxEngine::kXnnpack) << pair.xnnpack->engine().reason;
  EXPECT_EQ(pair.opencv->engine().engine, OnnxEngine::kOpenCv);
}

// A filled face slot read back with the host's decoder and name parser.
struct FaceSlot {
  app::SnapshotName name;
  cv::Mat image;
  int track_id = 0;
};

std::vector<FaceSlot> read_slots(const testing::SnapshotSlotBuffers& slots, int filled) {
  std::vector<FaceSlot> read;
  for (int slot = 0; slot < filled; ++slot) {
    const std::optional<app::SnapshotName> name = testing::parse_snapshot_name(slots.name(slot));
    EXPECT_TRUE(name.has_value()) << "slot " << slot << " name " << slots.name(slot);
    FaceSlot s;
    if (name) s.name = *name;
    s.image = testing::decode_snapshot(slots.text(slot));
    s.track_id = slots.track_id(slot);
    EXPECT_EQ(s.image.size(), cv::Size(s.name.width, s.name.height))
        << "slot " << slot << ": the snapshot has the size its name gives";
    read.push_back(s);
  }
  EXPECT_TRUE(slots.untouched(filled));
  EXPECT_TRUE(slots.guards_intact());
  return read;
}

// Where snapshot b was cut from relative to snapshot a, both from the same frame: b without a
// border of kBorder pixels found in a. Nothing when they are not near copies of one place.
constexpr int kBorder = 3;
std::optional<cv::Point> crop_offset(const cv::Mat& a, const cv::Mat& b) {
  if (b.cols <= 2 * kBorder || b.rows <= 2 * kBorder) return std::nullopt;
  const cv::Mat inner = b(cv::Rect(kBorder, kBorder, b.cols - 2 * kBorder, b.rows - 2 * kBorder));
  if (inner.cols > a.cols || inner.rows > a.rows) return std::nullopt;
  cv::Mat match;
  cv::matchTemplate(a, inner, match, cv::TM_SQDIFF);
  double best = 0.0;
  cv::Point at;
  cv::minMaxLoc(match, &best, nullptr, &at, nullptr);
  // JPEG at quality 100 keeps each value within a few levels of the frame's.
  if (std::sqrt(best / (inner.total() * 3.0)) > 4.0) return std::nullopt;
  return at - cv::Point(kBorder, kBorder);
}

TEST_F(ExportedEnginesTest, FaceSnapshotsAreTheSameOnBothEnginesOnEverySharedFrame) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, "models/scrfd_2.5g_bnkps_shape640x640.onnx");
  const std::vector<NamedFrame> frames = testing::shared_media_frames(20, 60);
  if (frames.empty()) GTEST_SKIP() << "needs the shared media folder";
  expect_onnx_engines(model, {640, 640}, scrfd_blob_style());
  testing::lay_out_models(dir.path(), {{}, {}, model, {}});
  load_both(false, true, false, dir.path().string() + "/");

  int compared = 0;
  for (const NamedFrame& frame : frames) {
    testing::SnapshotSlotBuffers slots_a, slots_b;
    const int filled_a = library.detect_face(frame.image, xnnpack_camera, 0, 0, false,
                                             slots_a.texts(), slots_a.names(), slots_a.track_ids());
    const int filled_b = library.detect_face(frame.image, opencv_camera, 0, 0, false,
                                             slots_b.texts(), slots_b.names(), slots_b.track_ids());
    std::string listed;
    for (int slot = 0; slot < std::max(filled_a, filled_b); ++slot) {
      listed += "\n  " + (slot < filled_a ? slots_a.name(slot) : "-") + " | " +
                (slot < filled_b ? slots_b.name(slot) : "-");
    }
    ASSERT_EQ(filled_a, filled_b) << frame.name << listed;
    const std::vector<FaceSlot> a = read_slots(slots_a, filled_a);
    const std::vector<FaceSlot> b = read_slots(slots_b, filled_b);
    for (std::size_t i = 0; i < a.size(); ++i) {
      SCOPED_TRACE(frame.name + " slot " + std::to_string(i) + ": " + slots_a.name(int(i)) +
                   " against " + slots_b.name(int(i)));
      EXPECT_EQ(a[i].track_id, b[i].track_id);
      EXPECT_LE(std::abs(a[i].name.width - b[i].name.width), 1);
      EXPECT_LE(std::abs(a[i].name.height - b[i].name.height), 1);
      // The crops' corners within a pixel, and each landmark in frame pixels too.
      const std::optional<cv::Point> offset = crop_offset(a[i].image, b[i].image);
      ASSERT_TRUE(offset.has_value()) << "the two snapshots show different places";
      EXPECT_LE(std::abs(offset->x), 1);
      EXPECT_LE(std::abs(offset->y), 1);
      for (int p = 0; p < 3; ++p) {
        const cv::Point shift = b[i].name.landmarks[p] + *offset - a[i].name.landmarks[p];
        EXPECT_LE(std::abs(shift.x), 1) << "landmark " << p;
        EXPECT_LE(std::abs(shift.y), 1) << "landmark " << p;
      }
      ++compared;
    }
  }
  std::printf("%d face snapshots alike on %zu frames\n", compared, frames.size());
  EXPECT_GT(compared, 30) << "the pictures have faces in them";
}

std::string describe(const ParkingRecord& r) {
  return "kind " + std::to_string(r.kind) + " " + std::to_string(r.x) + "," + std::to_string(r.y) +
         " " + std::to_string(r.width) + "x" + std::to_string(r.height);
}

void expect_parking_records_alike(const testing::ParkingRecords& a, int n_a,
                                  const testing::ParkingRecords& b, int n_b) {
  std::string listed;
  for (int i = 0; i < std::max(n_a, n_b); ++i) {
    listed += "\n  " + (i < n_a ? describe(a.storage[static_cast<std::size_t>(i)]) : "-") + " | " +
              (i < n_b ? describe(b.storage[static_cast<std::size_t>(i)]) : "-");
  }
  ASSERT_EQ(n_a, n_b) << listed;
  for (int i = 0; i < n_a; ++i) {
    const ParkingRecord& x = a.storage[static_cast<std::size_t>(i)];
    const ParkingRecord& y = b.storage[static_cast<std::size_t>(i)];
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(x.kind, y.kind);
    EXPECT_LE(std::abs(x.x - y.x), 1);
    EXPECT_LE(std::abs(x.y - y.y), 1);
    EXPECT_LE(std::abs(x.width - y.width), 1);
    EXPECT_LE(std::abs(x.height - y.height), 1);
  }
}

TEST_F(ExportedEnginesTest, ParkingRecordsAreTheSameOnBothEnginesOnEverySharedFrame) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, "models/yolox_nano_yolov6io_416.onnx");
  const std::vector<NamedFrame> frames = testing::shared_media_frames(20, 60);
  if (frames.empty()) GTEST_SKIP() << "needs the shared media folder";
  expect_onnx_engines(model, {416, 416}, yolov6_blob_style());
  testing::lay_out_models(dir.path(), {{}, {}, {}, model});
  load_both(false, false, true, dir.path().string() + "/");

  int total = 0;
  for (const NamedFrame& frame : frames) {
    SCOPED_TRACE(frame.name);
    testing::ParkingRecords a, b;
    const int n_a = library.detect_parking_lot(frame.image, xnnpack_camera, a.data());
    const int n_b = library.detect_parking_lot(frame.image, opencv_camera, b.data());
    expect_parking_records_alike(a, n_a, b, n_b);
    total += n_a;
  }
  std::printf("%d parking records alike on %zu frames\n", total, frames.size());
  EXPECT_GT(total, 5) << "the pictures have vehicles in them";
}

std::string describe(const DetectionRecord& r) {
  return "class " + std::to_string(r.class_id) + " " + std::to_string(r.x) + "," +
         std::to_string(r.y) + " " + std::to_string(r.width) + "x" + std::to_string(r.height) +
         " at " + std::to_string(r.confidence);
}

bool within(std::uint32_t a, std::uint32_t b, std::uint32_t by) {
  return (a > b ? a - b : b - a) <= by;
}

TEST_F(ExportedEnginesTest, DetectGivesTheSameRecordsOnBothEnginesOnEverySharedMedium) {
  const std::vector<NamedFrame> frames = testing::shared_media_frames(50);
  if (frames.empty()) GTEST_SKIP() << "needs the shared media folder";
  for (const char* network : {"yolo-fastest-1.1", "yolo-fastest-1.1-xl"}) {
    SCOPED_TRACE(network);
    FRAMELENS_REQUIRE_SHARED_FILE(cfg, std::string("models/") + network + ".cfg");
    FRAMELENS_REQUIRE_SHARED_FILE(weights, std::string("models/") + network + ".weights");
    for (const auto& [engine, xnnpack] :
         {std::pair<const char*, bool>{nullptr, true}, {"opencv", false}}) {
      const ScopedEngine scoped(engine);
      const DarknetBackend backend(cfg.string(), weights.string(), InferenceTarget::cpu());
      EXPECT_EQ(backend.engine().xnnpack, xnnpack) << backend.engine().reason;
    }
    // The darknet files are found under fixed names in the current directory.
    testing::TempDir network_dir;
    testing::lay_out_darknet(network_dir.path(), cfg, weights);
    const testing::ScopedCurrentDir cwd(network_dir.path());
    load_both(true, false, false, "");

    int total = 0;
    for (const NamedFrame& frame : frames) {
      SCOPED_TRACE(frame.name);
      testing::DetectionRecords a, b;
      const int n_a = library.detect(frame.image, xnnpack_camera, a.data());
      const int n_b = library.detect(frame.image, opencv_camera, b.data());
      std::string listed;
      for (int i = 0; i < std::max(n_a, n_b); ++i) {
        listed += "\n  " + (i < n_a ? describe(a.storage[i]) : "-") + " | " +
                  (i < n_b ? describe(b.storage[i]) : "-");
      }
      ASSERT_EQ(n_a, n_b) << listed;
      for (int i = 0; i < n_a; ++i) {
        const DetectionRecord& x = a.storage[static_cast<std::size_t>(i)];
        const DetectionRecord& y = b.storage[static_cast<std::size_t>(i)];
        EXPECT_TRUE(x.class_id == y.class_id && within(x.x, y.x, 1) && within(x.y, y.y, 1) &&
                    within(x.width, y.width, 1) && within(x.height, y.height, 1) &&
                    std::abs(x.confidence - y.confidence) <= 1 && x.track_id == y.track_id)
            << "record " << i << ":" << listed;
      }
      total += n_a;
    }
    std::printf("%s: %d records alike on %zu frames\n", network, total, frames.size());
    EXPECT_GT(total, 10);
    // Both cameras' detectors go before the next network's files are laid out.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(library.initcam(xnnpack_camera, false), 1);
    EXPECT_EQ(library.initcam(opencv_camera, false), 1);
    ::testing::internal::GetCapturedStdout();
  }
}

}  // namespace
}  // namespace framelens
