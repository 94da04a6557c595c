// A stand-in for the framelens library with the same six functions, for testing the host
// program without models. It keeps per-camera settings as the real library does, opens the
// model files under their fixed names (darknet files relative to the current directory, ONNX
// files in the host's folder), prints the same kind of lines on standard output, and answers
// each frame with results derived from the frame's size:
//  - detect: a person (class 0) and a knife (class 43, whose packed track id wraps) with
//    tracks 1 and 2 when tracking;
//  - detect_face: one face, a real JPEG of the crop (w/8, h/8, w/4, h/3) in base64, with the
//    landmarks (10,12), (30,12), (20,25); with tracking it is first reported on the second call
//    and carries track 7;
//  - detect_parking_lot: a vehicle (kind 0) and another object (kind 3); with
//    FAKE_FRAMELENS_PARKING_SCRIPT=<file>, line N of the file gives the records of the camera's
//    Nth call instead: "x y w h kind" groups separated by ';' (an empty line: none; past the
//    end: none);
//  - with FAKE_FRAMELENS_DETECT_SCRIPT=<file>, line N of the file gives the objects of the
//    camera's Nth call of detect instead: "x y w h class track permille" groups separated by
//    ';' (track packed with the class as the library does, when tracking; an empty line: none;
//    past the end: none);
//  - with FAKE_FRAMELENS_TRACK_PERIOD=N, the person's track id moves on every N calls of
//    detect (1, 2, 3, ...), so that tracks start and end during a run.
// FAKE_FRAMELENS_FAIL=<entry point> makes that entry point throw; FAKE_FRAMELENS_DELAY_MS=N
// makes detect take N ms. A model file whose content starts with "reject" fails to load.
// FAKE_FRAMELENS_RAISE=<moment>:<signal number> raises that signal in the process at one moment
// of the host's setup: "load" (when the host loads the library), or in "initialize", "initcam"
// or "updatecam"; or in "detect", during the run.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "framelens/framelens.h"

namespace {

struct Camera {
  bool detector = false;
  bool tracking = false;
  bool face = false;
  bool parking = false;
  long face_calls = 0;
  long detect_calls = 0;
  long parking_calls = 0;
};

std::mutex cameras_mutex;
std::map<int, Camera> cameras;

Camera& camera(int id) {
  std::lock_guard<std::mutex> guard(cameras_mutex);
  return cameras[id];
}

void say(const std::string& line) {
  std::cout << line << "\n" << std::flush;
}

void maybe_fail(const char* entry_point) {
  const char* fail = std::getenv("FAKE_FRAMELENS_FAIL");
  if (fail != nullptr && std::strcmp(fail, entry_point) == 0) {
    throw std::runtime_error("scripted failure");
  }
}

void maybe_raise(const char* moment) {
  const char* raise_at = std::getenv("FAKE_FRAMELENS_RAISE");
  if (raise_at == nullptr) return;
  const std::string text = raise_at;
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || text.compare(0, colon, moment) != 0) return;
  std::raise(std::atoi(text.c_str() + colon + 1));
}

// Raises at "load" while the host loads the library.
const struct RaiseAtLoad {
  RaiseAtLoad() { maybe_raise("load"); }
} raise_at_load;

bool loadable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char head[6] = {};
  in.read(head, sizeof head);
  return std::string(head, static_cast<std::size_t>(in.gcount())) != "reject";
}

std::string base64(const std::vector<unsigned char>& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t a = bytes[i];
    const std::uint32_t b = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    const std::uint32_t c = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    const std::uint32_t group = (a << 16) | (b << 8) | c;
    text += alphabet[(group >> 18) & 63];
    text += alphabet[(group >> 12) & 63];
    text += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
  }
  return text;
}

// The objects of line `call` of the detect script (see the top of the file).
int scripted_detect(const char* script, long call, bool tracking, DetectionRecord** records) {
  std::ifstream in(script);
  std::string line;
  for (long i = 0; i <= call; ++i) {
    if (!std::getline(in, line)) return 0;
  }
  std::istringstream groups(line);
  std::string group;
  int count = 0;
  while (count < framelens::kDetectionRecords && std::getline(groups, group, ';')) {
    std::istringstream fields(group);
    DetectionRecord record{};
    std::uint32_t track = 0;
    int permille = 0;
    if (fields >> record.x >> record.y >> record.width >> record.height >> record.class_id >>
        track >> permille) {
      record.confidence = permille;
      record.track_id = tracking ? record.class_id * framelens::kTrackIdsPerClass + track : 0u;
      *records[count++] = record;
    }
  }
  return count;
}

#if !defined(FAKE_FRAMELENS_WITHOUT_PARKING)
// The records of line `call` of the script (see the top of the file).
int scripted_parking(const char* script, long call, ParkingRecord** records) {
  std::ifstream in(script);
  std::string line;
  for (long i = 0; i <= call; ++i) {
    if (!std::getline(in, line)) return 0;
  }
  std::istringstream groups(line);
  std::string group;
  int count = 0;
  while (count < 10 && std::getline(groups, group, ';')) {
    std::istringstream fields(group);
    ParkingRecord record{};
    if (fields >> record.x >> record.y >> record.width >> record.height >> record.kind) {
      *records[count++] = record;
    }
  }
  return count;
}
#endif

}  // namespace

extern "C" {

FRAMELENS_API void initialize() {
  maybe_raise("initialize");
}

FRAMELENS_API int initcam(int camera_id, bool use_detector) {
  maybe_raise("initcam");
  Camera& c = camera(camera_id);
  if (!use_detector) c.detector = false;
  return 1;
}

FRAMELENS_API int updatecam(int camera_id, bool use_detector, bool use_tracking, bool use_face,
                            bool use_parking, const char* model_folder) {
  maybe_raise("updatecam");
  Camera& c = camera(camera_id);
  c.tracking = use_tracking;
  if (use_detector && !c.detector) {
    say(std::string("init ImgProcessing ") + framelens::kDarknetWeightsFile);
    if (!loadable(framelens::kDarknetCfgFile) || !loadable(framelens::kDarknetWeightsFile)) {
      say("error updatecam ");
      return -1;
    }
    c.detector = true;
  }
  // An ONNX model of the models folder, loaded once per camera; false when it cannot be.
  const auto load_onnx = [model_folder](const char* file, bool& loaded) {
    if (loaded) return true;
    const std::string path = std::string(model_folder) + file;
    say("model path " + path);
    if (!loadable(path)) {
      say("error updatecam ");
      return false;
    }
    loaded = true;
    return true;
  };
  if (use_face && !load_onnx(framelens::kFaceModelFile, c.face)) return -1;
  if (use_parking && !load_onnx(framelens::kParkingModelFile, c.parking)) return -1;
  return 1;
}

FRAMELENS_API int detect(cv::Mat frame, int camera_id, DetectionRecord** records) {
  maybe_fail("detect");
  maybe_raise("detect");
  if (const char* delay = std::getenv("FAKE_FRAMELENS_DELAY_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  }
  Camera& c = camera(camera_id);
  if (!c.detector) return 0;
  const long call = c.detect_calls++;
  std::uint32_t person_track = 1;
  if (const char* period = std::getenv("FAKE_FRAMELENS_TRACK_PERIOD")) {
    person_track = 1u + static_cast<std::uint32_t>(call / std::max(1, std::atoi(period)));
  }
  if (frame.empty()) {
    say("error vector ");
    return 0;
  }
  if (const char* script = std::getenv("FAKE_FRAMELENS_DETECT_SCRIPT")) {
    return scripted_detect(script, call, c.tracking, records);
  }
  const auto w = static_cast<std::uint32_t>(frame.cols);
  const auto h = static_cast<std::uint32_t>(frame.rows);
  *records[0] = DetectionRecord{w / 4, h / 4, w / 4, h / 2, 875, 0, c.tracking ? person_track : 0u};
  *records[1] = DetectionRecord{
      0,
      0,
      10,
      10,
      500,
      43,
      c.tracking ? 43u * framelens::kTrackIdsPerClass + 2u : 0u};  // wraps modulo 2^32
  return 2;
}

FRAMELENS_API int detect_face(cv::Mat frame, int camera_id, int min_width, int min_height,
                              bool track_faces, char** snapshot_texts, char** snapshot_names,
                              int* track_ids) {
  maybe_fail("detect_face");
  Camera& c = camera(camera_id);
  if (!c.face) return 0;
  const long call = c.face_calls++;
  const cv::Rect crop(frame.cols / 8, frame.rows / 8, frame.cols / 4, frame.rows / 3);
  if (crop.width < min_width || crop.height < min_height) return 0;
  if (track_faces && call == 0) return 0;  // a new track is reported from the next call on
  std::vector<unsigned char> jpeg;
  if (!cv::imencode(".jpg", frame(crop), jpeg, {cv::IMWRITE_JPEG_QUALITY, 100})) return 0;
  const std::string text = base64(jpeg);
  std::memcpy(snapshot_texts[0], text.c_str(), text.size() + 1);
  std::snprintf(snapshot_names[0], framelens::kSnapshotNameCapacity, "%d-%d-%d-%d-%d-%d_%d-%d", 10,
                12, 30, 12, 20, 25, crop.width, crop.height);
  track_ids[0] = track_faces ? 7 : 0;
  return 1;
}

#if !defined(FAKE_FRAMELENS_WITHOUT_PARKING)
FRAMELENS_API int detect_parking_lot(cv::Mat frame, int camera_id, ParkingRecord** records) {
  maybe_fail("detect_parking_lot");
  Camera& c = camera(camera_id);
  if (!c.parking) return 0;
  const long call = c.parking_calls++;
  if (const char* script = std::getenv("FAKE_FRAMELENS_PARKING_SCRIPT")) {
    return scripted_parking(script, call, records);
  }
  *records[0] = ParkingRecord{frame.cols / 2, frame.rows / 2, frame.cols / 4, frame.rows / 4, 0};
  *records[1] = ParkingRecord{1, 2, 50, 60, 3};
  return 2;
}
#endif

}  // extern "C"
