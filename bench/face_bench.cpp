// Cost of face capture on a group photo (faces_group_26.jpg, 26 small faces): the bare face
// detector, the whole detect_face call with and without tracking, and the work detect_face adds
// per reported face (crop view, JPEG at quality 100, base64, name) and per call (acceptance,
// serials, up to nine snapshots). Target: everything beyond the face detector costs at most
// 10 % of it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "face/detect_face.h"
#include "face/face_geometry.h"
#include "face/snapshot.h"
#include "registry/configuration.h"
#include "registry/library_state.h"
#include "testkit/face_snapshots.h"
#include "testkit/shared_files.h"

namespace framelens {
namespace {

constexpr int kCamera = 1;

// The library with the real face model on kCamera, and the group photo; built once.
struct Setup {
  LibraryState state;
  cv::Mat image;
  std::string problem;                    // why the benchmarks cannot run, if they cannot
  std::vector<FaceCandidate> reportable;  // the faces a call would report, detector order
};

Setup& setup() {
  static Setup* instance = [] {
    auto* s = new Setup;
    const auto model = testing::shared_file("models/scrfd_2.5g_bnkps_shape640x640.onnx");
    const auto photo = testing::shared_file("media/faces_group_26.jpg");
    if (model.empty() || photo.empty()) {
      s->problem = "needs the shared models/ and media/ folders";
      return s;
    }
    s->image = cv::imread(photo.string(), cv::IMREAD_COLOR);
    const std::string folder = model.parent_path().string() + "/";
    if (updatecam(s->state, kCamera, false, false, true, false, folder.c_str()) != 1) {
      s->problem = "the face model did not load";
      return s;
    }
    try {
      std::vector<BoxfWithLandmarksType> faces;
      s->state.registry.at(kCamera).faces.model->detect(s->image, faces, kFaceScoreThreshold,
                                                        kFaceIouThreshold, kFaceTopK);
      const auto w = static_cast<unsigned int>(s->image.cols);
      const auto h = static_cast<unsigned int>(s->image.rows);
      for (const BoxfWithLandmarksType& face : faces) {
        const auto crop = accepted_face_crop(face, w, h, 0, 0);
        if (crop && within_report_margin(*crop, w, h) && face.landmarks.points.size() >= 3) {
          s->reportable.push_back(FaceCandidate{*crop, face.landmarks});
        }
      }
    } catch (const std::exception& e) {
      s->problem = std::string("face detector: ") + e.what();
    }
    return s;
  }();
  return *instance;
}

bool ready(benchmark::State& state) {
  if (!setup().problem.empty()) {
    state.SkipWithError(setup().problem.c_str());
    return false;
  }
  return true;
}

void BM_FaceDetectorAlone(benchmark::State& state) {
  if (!ready(state)) return;
  SCRFD& detector = *setup().state.registry.at(kCamera).faces.model;
  std::size_t found = 0;
  for (auto _ : state) {
    std::vector<BoxfWithLandmarksType> faces;
    detector.detect(setup().image, faces, kFaceScoreThreshold, kFaceIouThreshold, kFaceTopK);
    found = faces.size();
    benchmark::DoNotOptimize(faces.data());
  }
  state.counters["faces"] = static_cast<double>(found);
}
BENCHMARK(BM_FaceDetectorAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void detect_face_calls(benchmark::State& state, bool track) {
  if (!ready(state)) return;
  testing::SnapshotSlotBuffers slots(9, 1 << 20);
  int filled = 0;
  try {
    for (auto _ : state) {
      filled = detect_face(setup().state, setup().image, kCamera, 0, 0, track, slots.texts(),
                           slots.names(), slots.track_ids());
      benchmark::DoNotOptimize(filled);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["reported"] = filled;
}

void BM_DetectFace(benchmark::State& state) {
  detect_face_calls(state, false);
}
BENCHMARK(BM_DetectFace)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetectFaceTracked(benchmark::State& state) {
  detect_face_calls(state, true);
}
BENCHMARK(BM_DetectFaceTracked)->Unit(benchmark::kMillisecond)->UseRealTime();

// One face's snapshot: crop view, JPEG at quality 100, base64, copy, name.
void BM_SnapshotPerFace(benchmark::State& state) {
  if (!ready(state)) return;
  const std::vector<FaceCandidate>& faces = setup().reportable;
  if (faces.empty()) {
    state.SkipWithError("no reportable face");
    return;
  }
  testing::SnapshotSlotBuffers slots(1, 1 << 20);
  const SnapshotSlots out{slots.texts(), slots.names(), slots.track_ids()};
  const std::vector<int> params = snapshot_jpeg_params();
  const JpegEncoder encoder = imencode_jpeg;
  const SnapshotCoding coding{setup().state.base64_alphabet, params, encoder};
  std::size_t i = 0;
  double pixels = 0;
  for (auto _ : state) {
    const FaceCandidate& face = faces[i++ % faces.size()];
    pixels += face.crop_box.width * face.crop_box.height;
    benchmark::DoNotOptimize(
        encode_face_snapshot(setup().image, face.crop_box, face.landmarks, 0, 0, out, coding));
  }
  state.counters["crop_px"] = pixels / static_cast<double>(state.iterations());
  state.counters["faces"] = static_cast<double>(faces.size());
}
BENCHMARK(BM_SnapshotPerFace)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Everything a call does after the detector returns, on the detector's real output: acceptance
// and serials of all faces, the parameter list, and the snapshots of the first nine.
void BM_EverythingAfterTheDetector(benchmark::State& state) {
  if (!ready(state)) return;
  std::vector<BoxfWithLandmarksType> detected;
  setup().state.registry.at(kCamera).faces.model->detect(
      setup().image, detected, kFaceScoreThreshold, kFaceIouThreshold, kFaceTopK);
  // The detector stage is replaced by a scripted one that hands back the same faces.
  LibraryState local;
  struct Replay final : FaceDetectorBackend {
    std::vector<BoxfWithLandmarksType> faces;
    void detect(const cv::Mat&, std::vector<BoxfWithLandmarksType>& out, float, float,
                unsigned int) override {
      out = faces;
    }
  };
  auto replay = std::make_unique<Replay>();
  replay->faces = detected;
  CameraContext& context = lookup_camera(local, kCamera);
  context.faces.publish(std::make_unique<SCRFD>(std::move(replay)));
  testing::SnapshotSlotBuffers slots(9, 1 << 20);
  int filled = 0;
  for (auto _ : state) {
    filled = detect_face(local, setup().image, kCamera, 0, 0, false, slots.texts(), slots.names(),
                         slots.track_ids());
    benchmark::DoNotOptimize(filled);
  }
  state.counters["reported"] = filled;
  context.faces.publish(nullptr);
}
BENCHMARK(BM_EverythingAfterTheDetector)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Snapshot of a fixed crop size of the photo, without the face model: width x height.
void BM_SnapshotFixedCrop(benchmark::State& state) {
  const auto photo = testing::shared_file("media/faces_group_26.jpg");
  if (photo.empty()) {
    state.SkipWithError("needs the shared media/ folder");
    return;
  }
  const cv::Mat image = cv::imread(photo.string(), cv::IMREAD_COLOR);
  const Base64Alphabet alphabet;
  testing::SnapshotSlotBuffers slots(1, 4 << 20);
  const SnapshotSlots out{slots.texts(), slots.names(), slots.track_ids()};
  const std::vector<int> params = snapshot_jpeg_params();
  const JpegEncoder encoder = imencode_jpeg;
  const SnapshotCoding coding{alphabet, params, encoder};
  bbox_t crop;
  crop.x = 300;
  crop.y = 200;
  crop.width = static_cast<unsigned int>(state.range(0));
  crop.height = static_cast<unsigned int>(state.range(1));
  LandmarksType landmarks;
  landmarks.points = {{330, 240}, {360, 240}, {345, 260}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(encode_face_snapshot(image, crop, landmarks, 0, 0, out, coding));
  }
}
BENCHMARK(BM_SnapshotFixedCrop)
    ->Args({80, 90})
    ->Args({140, 170})
    ->Args({240, 300})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace framelens

BENCHMARK_MAIN();
