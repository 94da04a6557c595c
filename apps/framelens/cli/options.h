// The program's command line: what to analyse, with which models, and where the results go.
#ifndef FRAMELENS_APP_OPTIONS_H
#define FRAMELENS_APP_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include "cli/event_options.h"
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
};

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
  double min_confidence_percent = 0.0;  // objects below it are left out of results and drawings
  double reconnect_max_seconds = 30.0;  // longest wait between attempts to reopen a live source
  long long max_reconnects = -1;  // failed attempts in a row before a camera gives up; -1: no end
  EventOptions events;            // tracks, best faces, parking zones
  MqttOptions mqtt;               // publishing events to a broker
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
