// The program's command line: what to analyse, with which models, and where the results go.
#ifndef FRAMELENS_APP_OPTIONS_H
#define FRAMELENS_APP_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include "cli/event_options.h"
#include "client/class_filter.h"
#include "mqtt/mqtt_options.h"

namespace framelens::app {

// Exit codes of the program.
inline constexpr int kExitDone = 0;
inline constexpr int kExitAnalysisError = 1;
inline constexpr int kExitSetupError = 2;
inline constexpr int kExitCameraLost = 3;  // a live camera gave up after --max-reconnects

// What one camera runs on each of its frames, and how the library is configured for it.
struct CameraAnalyses {
  bool objects = false;      // detect
  bool track = false;        // object tracking (updatecam's use_tracking)
  bool faces = false;        // detect_face
  bool track_faces = false;  // detect_face's track_faces
  bool parking = false;      // detect_parking_lot
  int min_face_width = 0;    // smallest face crop accepted, in pixels
  int min_face_height = 0;

  bool any() const { return objects || faces || parking; }
};

struct CameraSpec {
  int id = 1;
  std::string source;  // video file, image, image folder, device index or stream URL
  CameraAnalyses analyses;
  std::string name;             // empty: none (messages say "camera ID")
  ClassSet classes;             // object classes kept; empty: all
  std::string zones_file;       // object zones and lines; empty: none
  bool own_zones_file = false;  // given for this camera alone, so it must hold the camera's entry
  std::optional<double> min_confidence;  // this camera's --conf (a fraction), when it has its own
  bool object_snapshots = false;  // keep the best crop of each object track of snapshot_classes
  ClassSet snapshot_classes;      // empty: every class the camera keeps
};

// How messages name a camera: "camera 2" or "camera 2 (lobby)".
std::string camera_label(const CameraSpec& camera);
// How topics and files name a camera: its name, else its id.
std::string camera_key(const CameraSpec& camera);

struct Options {
  std::vector<CameraSpec> cameras;  // in the order given, ids distinct
  std::string library_path;         // empty: default_library_path() of the executable
  std::string models_dir;
  std::string yolo_cfg;
  std::string yolo_weights;
  std::string face_model;
  std::string parking_model;
  std::string out_dir = "framelens-out";
  bool annotate = false;
  int every = 1;                        // analyse every Nth frame of a source
  long long max_frames = 0;             // analysed frames per camera; 0: no limit
  bool realtime = false;                // pace files at their frame rate, dropping late frames
  bool loop = false;                    // read file sources again from the start when they end
  double min_confidence = 0.0;          // a fraction: objects below it are left out of results
  double reconnect_max_seconds = 30.0;  // longest wait between attempts to reopen a live source
  long long max_reconnects = -1;  // failed attempts in a row before a camera gives up; -1: no end
  EventOptions events;            // tracks, best faces, parking zones
  MqttOptions mqtt;               // publishing events to a broker
  double stall_timeout_seconds = 10.0;  // a live source without a frame for this long is lost
  std::string rtsp_transport;           // "tcp" or "udp"; empty: OpenCV's default (tcp)
  bool verbose = false;                 // FFmpeg's own log lines on standard error
  bool overwrite = false;               // remove another run's outputs from --out first
  std::string face_tracker;  // "library" or "source"; empty: source for files, library for live
};

// The outcome of reading the command line: either options to run with, the check-models
// command, or an exit code with the text to print (help on standard output, errors on standard
// error).
struct ParsedCommandLine {
  std::optional<Options> options;
  std::optional<Options> check_models;  // the check-models command, with its model options
  int exit_code = kExitDone;
  std::string out_text;
  std::string err_text;
};

ParsedCommandLine parse_command_line(int argc, const char* const* argv);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_OPTIONS_H
