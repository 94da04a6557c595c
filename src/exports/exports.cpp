// The library's exported functions: each forwards to the core with the process's one state,
// which is built when the library is loaded and destroyed when it is unloaded.
#include <utility>

#include "detect/detect.h"
#include "face/detect_face.h"
#include "framelens/framelens.h"
#include "parking/detect_parking_lot.h"
#include "registry/configuration.h"
#include "registry/library_state.h"

namespace {
framelens::LibraryState library_state;
}  // namespace

extern "C" {

FRAMELENS_API void initialize() {
  framelens::initialize(library_state);
}

FRAMELENS_API int initcam(int camera_id, bool use_detector) {
  return framelens::initcam(library_state, camera_id, use_detector);
}

FRAMELENS_API int updatecam(int camera_id, bool use_detector, bool use_tracking, bool use_face,
                            bool use_parking, const char* model_folder) {
  return framelens::updatecam(library_state, camera_id, use_detector, use_tracking, use_face,
                              use_parking, model_folder);
}

FRAMELENS_API int detect(cv::Mat frame, int camera_id, DetectionRecord** records) {
  return framelens::detect(library_state, std::move(frame), camera_id, records);
}

FRAMELENS_API int detect_face(cv::Mat frame, int camera_id, int min_width, int min_height,
                              bool track_faces, char** snapshot_texts, char** snapshot_names,
                              int* track_ids) {
  return framelens::detect_face(library_state, std::move(frame), camera_id, min_width, min_height,
                                track_faces, snapshot_texts, snapshot_names, track_ids);
}

FRAMELENS_API int detect_parking_lot(cv::Mat frame, int camera_id, ParkingRecord** records) {
  return framelens::detect_parking_lot(library_state, std::move(frame), camera_id, records);
}

}  // extern "C"
