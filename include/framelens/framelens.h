// framelens: camera-frame analysis library. The six functions below are the whole interface.
// Frames cross the boundary as cv::Mat headers (8-bit BGR) passed by value; the library never
// keeps them. All results go into storage that the caller allocates and owns.
#ifndef FRAMELENS_FRAMELENS_H
#define FRAMELENS_FRAMELENS_H

#include <cstddef>
#include <cstdint>

#include <opencv2/core/mat.hpp>

#include "framelens/export.h"

static_assert(sizeof(bool) == 1, "the interface passes one-byte booleans");

// The sizes of the storage the caller hands the functions below, and the model files the library
// reads. Compile-time constants only: nothing here is a symbol of the library.
namespace framelens {

// Caller storage: records or slots per call, which is also the most a call writes.
inline constexpr int kDetectionRecords = 551;  // detect()
inline constexpr int kFaceSlots = 9;           // detect_face()
inline constexpr int kParkingRecords = 10;     // detect_parking_lot()
// A snapshot name's buffer: at most 95 characters and the zero byte.
inline constexpr std::size_t kSnapshotNameCapacity = 96;
// Tracked detections carry class * kTrackIdsPerClass + track, modulo 2^32.
inline constexpr std::uint32_t kTrackIdsPerClass = 100000000u;

// The darknet files, relative to the current directory.
inline constexpr char kDarknetCfgFile[] = "cfg/yolov4.cfg";
inline constexpr char kDarknetWeightsFile[] = "yolov4.weights";
// The ONNX files, appended verbatim to updatecam's model_folder.
inline constexpr char kFaceModelFile[] = "scrfd_2.5g_bnkps_shape640x640.onnx";
inline constexpr char kParkingModelFile[] = "parking_lot.onnx";

}  // namespace framelens

// One detected object, written by detect() into a record the caller owns.
// Coordinates are frame pixels (top-left corner and size).
struct DetectionRecord {
  std::uint32_t x;
  std::uint32_t y;
  std::uint32_t width;
  std::uint32_t height;
  std::int32_t confidence;  // score in per mille (0..1000)
  std::uint32_t class_id;   // COCO class index; trucks (7) are reported as cars (2)
  std::uint32_t track_id;   // with tracking: class * kTrackIdsPerClass + track, modulo 2^32
};
static_assert(sizeof(DetectionRecord) == 28, "DetectionRecord is seven packed 32-bit fields");

// One parking-lot detection, written by detect_parking_lot() into a record the caller owns.
// Coordinates are frame pixels, each truncated toward zero.
struct ParkingRecord {
  std::int32_t x;
  std::int32_t y;
  std::int32_t width;
  std::int32_t height;
  std::int32_t kind;  // 0: car, bus or truck; 3: anything else
};
static_assert(sizeof(ParkingRecord) == 20, "ParkingRecord is five packed 32-bit fields");

extern "C" {

// Does nothing; all set-up happens when the library is loaded.
FRAMELENS_API void initialize();

// Registers the camera; use_detector false releases its object detector.
// Returns 1, or 0 after writing "error vector " when an error was caught.
FRAMELENS_API int initcam(int camera_id, bool use_detector);

// Registers the camera, records the tracking choice and loads each requested model the camera
// lacks. model_folder is prefixed verbatim to the ONNX file names (end it with a separator).
// Returns 1, or -1 after writing "error updatecam " when an error was caught.
FRAMELENS_API int updatecam(int camera_id, bool use_detector, bool use_tracking, bool use_face,
                            bool use_parking, const char* model_folder);

// Detects objects. records: at least kDetectionRecords (551) pointers to caller-owned records;
// returns how many were written (0..551). Failures write "error vector " and return 0.
FRAMELENS_API int detect(cv::Mat frame, int camera_id, DetectionRecord** records);

// Captures faces into up to kFaceSlots (nine) caller slots: snapshot_texts[j] receives the base64
// JPEG of the face crop (4 * ceil(n / 3) + 1 bytes for n JPEG bytes), snapshot_names[j] a name
// in kSnapshotNameCapacity bytes (at most 95 characters plus its zero byte), track_ids[j] the
// track id. Returns the slots filled (0..9).
FRAMELENS_API int detect_face(cv::Mat frame, int camera_id, int min_width, int min_height,
                              bool track_faces, char** snapshot_texts, char** snapshot_names,
                              int* track_ids);

// Detects parking-lot objects. records: at least kParkingRecords (ten) pointers to caller-owned
// records; returns how many were written (0..10).
FRAMELENS_API int detect_parking_lot(cv::Mat frame, int camera_id, ParkingRecord** records);

}  // extern "C"

#endif  // FRAMELENS_FRAMELENS_H
