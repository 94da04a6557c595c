/*
 * Feeds prepared results through the library's model slots in place of real inference. An install
 * helper wraps a new backend in a model, publishes it in the camera's slot and returns a reference
 * through which the test fills the script. Each detect call then turns its frame and thresholds
 * into a BackendCall and takes its answer from Script::next. The reference is valid only while the
 * model that owns the backend lives, so it must not be used after release_models.
 */
#include "testkit/scripted_backends.h"

#include <memory>
#include <mutex>
#include <stdexcept>

namespace framelens::testing {

namespace {
BackendCall describe(const cv::Mat& frame) {
  BackendCall call;
  call.size = frame.size();
  call.type = frame.type();
  // Only the address is kept, for comparison; it does not keep the pixels alive.
  call.pixels = frame.data;
  return call;
}
}  // namespace

template <typename Result>
Result Script<Result>::next(const BackendCall& call) {
  // Recording comes before the throw, so failing calls are counted too. A set error leaves the
  // queue as it is, and clearing it resumes with the next queued result.
  if (record_calls) calls.push_back(call);
  if (error) throw std::runtime_error(*error);
  if (queued.empty()) return fallback;
  Result result = std::move(queued.front());
  queued.pop_front();
  return result;
}

std::vector<bbox_t> ScriptedDetectorBackend::detect(const cv::Mat& frame, float threshold) {
  BackendCall call = describe(frame);
  call.score_threshold = threshold;
  return script.next(call);
}

void ScriptedFaceBackend::detect(const cv::Mat& frame, std::vector<BoxfWithLandmarksType>& detected,
                                 float score_threshold, float iou_threshold, unsigned int topk) {
  BackendCall call = describe(frame);
  call.score_threshold = score_threshold;
  call.iou_threshold = iou_threshold;
  call.topk = topk;
  // Results are appended; whatever the caller already had in detected stays.
  for (auto& face : script.next(call)) detected.push_back(std::move(face));
}

void ScriptedParkingBackend::detect(const cv::Mat& frame, std::vector<Boxf>& detected,
                                    float score_threshold, float iou_threshold, unsigned int topk,
                                    unsigned int nms_kind) {
  BackendCall call = describe(frame);
  call.score_threshold = score_threshold;
  call.iou_threshold = iou_threshold;
  call.topk = topk;
  call.nms_kind = nms_kind;
  for (auto& box : script.next(call)) detected.push_back(box);
}

namespace {

// Puts a model around a new scripted backend into the slot; returns the backend.
template <typename Backend, typename Model>
Backend& install(ModelSlot<Model>& slot) {
  auto backend = std::make_unique<Backend>();
  // Taken before the move below leaves the pointer empty; the backend itself stays at the same
  // address when its ownership passes on.
  Backend& handle = *backend;
  slot.publish(std::make_unique<Model>(std::move(backend)));
  return handle;
}

}  // namespace

ScriptedDetectorBackend& install_scripted_detector(LibraryState& state, int camera_id) {
  return install<ScriptedDetectorBackend>(lookup_camera(state, camera_id).objects);
}

ScriptedFaceBackend& install_scripted_face_detector(LibraryState& state, int camera_id) {
  return install<ScriptedFaceBackend>(lookup_camera(state, camera_id).faces);
}

ScriptedParkingBackend& install_scripted_parking_detector(LibraryState& state, int camera_id) {
  return install<ScriptedParkingBackend>(lookup_camera(state, camera_id).parking);
}

void release_models(LibraryState& state) {
  // Held over the whole walk. The contexts stay in the registry; only their models are replaced by
  // null.
  std::lock_guard<RegistryLock> guard(state.registry_lock);
  for (auto& [id, context] : state.registry) {
    context.objects.publish(nullptr);
    context.faces.publish(nullptr);
    context.parking.publish(nullptr);
  }
}

bbox_t make_box(unsigned int x, unsigned int y, unsigned int width, unsigned int height,
                unsigned int class_id, float score, unsigned int track_id) {
  bbox_t box;
  box.x = x;
  box.y = y;
  box.width = width;
  box.height = height;
  box.class_id = class_id;
  box.score = score;
  box.track_id = track_id;
  return box;
}

Boxf make_boxf(float x1, float y1, float x2, float y2, unsigned int label, float score,
               bool valid) {
  Boxf box;
  box.x1 = x1;
  box.y1 = y1;
  box.x2 = x2;
  box.y2 = y2;
  box.label = label;
  box.score = score;
  box.valid = valid;
  return box;
}

}  // namespace framelens::testing
