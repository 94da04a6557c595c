// The per-camera options: names (--camera-name), object classes (--classes), object zones
// files (--zones), confidence (--camera-conf) and object snapshots (--object-snapshots). Each takes
// values for every camera or, with an ID prefix, for one; a named camera section of the config file
// comes in as these.
#ifndef FRAMELENS_APP_CLI_CAMERA_OPTIONS_H
#define FRAMELENS_APP_CLI_CAMERA_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "zones/zone_bounds.h"

namespace CLI {
class App;
}

namespace framelens::app {

struct CameraOptionValues {
  std::vector<std::string> names;             // ID=NAME
  std::vector<std::string> classes;           // [ID:]LIST
  std::vector<std::string> zones;             // [ID:]FILE
  std::vector<std::string> confidences;       // ID=FRACTION
  std::vector<std::string> object_snapshots;  // [ID:]LIST or [ID:]all
};

void add_camera_options(CLI::App& app, CameraOptionValues& values);

// Applies the values to the cameras; returns what is wrong, if anything.
std::optional<std::string> apply_camera_options(const CameraOptionValues& values,
                                                std::vector<CameraSpec>& cameras);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_CLI_CAMERA_OPTIONS_H
