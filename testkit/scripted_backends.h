// Scripted inference backends: each returns the results a test queued (or throws), and records
// what it was called with. Install one into a camera's context with the install_* helpers.
#ifndef FRAMELENS_TESTKIT_SCRIPTED_BACKENDS_H
#define FRAMELENS_TESTKIT_SCRIPTED_BACKENDS_H

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "components/darknet/detector.h"
#include "components/scrfd/scrfd.h"
#include "components/yolov6/yolov6.h"
#include "registry/library_state.h"

namespace framelens::testing {

// What a backend saw of one call.
struct BackendCall {
  cv::Size size;
  int type = 0;
  const unsigned char* pixels = nullptr;  // to check that the frame was not copied
  float score_threshold = 0.0f;
  float iou_threshold = 0.0f;
  unsigned int topk = 0;
  unsigned int nms_kind = 0;
};

// Returns queued results in order; once the queue is empty, `fallback` on every call.
// A set `error` is thrown (as std::runtime_error) instead, on every call.
template <typename Result>
struct Script {
  std::deque<Result> queued;
  Result fallback{};
  std::optional<std::string> error;
  std::vector<BackendCall> calls;
  bool record_calls = true;  // off for benchmarks, whose millions of calls would fill `calls`

  Result next(const BackendCall& call);
};

class ScriptedDetectorBackend final : public DetectorBackend {
 public:
  Script<std::vector<bbox_t>> script;
  std::vector<bbox_t> detect(const cv::Mat& frame, float threshold) override;
};

class ScriptedFaceBackend final : public FaceDetectorBackend {
 public:
  Script<std::vector<BoxfWithLandmarksType>> script;
  void detect(const cv::Mat& frame, std::vector<BoxfWithLandmarksType>& detected,
              float score_threshold, float iou_threshold, unsigned int topk) override;
};

class ScriptedParkingBackend final : public ObjectDetectorBackend {
 public:
  Script<std::vector<Boxf>> script;
  void detect(const cv::Mat& frame, std::vector<Boxf>& detected, float score_threshold,
              float iou_threshold, unsigned int topk, unsigned int nms_kind) override;
};

// Give camera_id a loaded model running on a new scripted backend; returns the backend, owned
// by the model it was installed in.
ScriptedDetectorBackend& install_scripted_detector(LibraryState& state, int camera_id);
ScriptedFaceBackend& install_scripted_face_detector(LibraryState& state, int camera_id);
ScriptedParkingBackend& install_scripted_parking_detector(LibraryState& state, int camera_id);

// Frees the models a test installed or loaded into state; the library itself never frees them
// at teardown, so tests call this to keep leak checkers quiet.
void release_models(LibraryState& state);

// Convenience constructors for scripted results.
bbox_t make_box(unsigned int x, unsigned int y, unsigned int width, unsigned int height,
                unsigned int class_id, float score = 0.9f, unsigned int track_id = 0);
Boxf make_boxf(float x1, float y1, float x2, float y2, unsigned int label, float score = 0.9f,
               bool valid = true);

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTKIT_SCRIPTED_BACKENDS_H
