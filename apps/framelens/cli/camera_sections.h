// Named cameras in the config file: a [cameras.NAME] section gives one camera its id, source,
// analyses, classes, zones file, confidence and snapshots,
//   [cameras.lobby]
//   id = 2
//   source = "rtsp://lobby.local/stream"
//   track = true
//   classes = ["person"]
//   zones = "lobby-zones.json"
//   conf = 40
// and comes in as the per-camera form of each option (camera = "2=...", track = 2,
// classes = "2:person", camera-name = "2=lobby", ...), beside the file's other keys.
#ifndef FRAMELENS_APP_CLI_CAMERA_SECTIONS_H
#define FRAMELENS_APP_CLI_CAMERA_SECTIONS_H

#include <vector>

#include <CLI/CLI.hpp>

namespace framelens::app {

inline constexpr const char kCamerasSection[] = "cameras";

// The items CLI11 read from the file, with every [cameras.NAME] section folded into top-level
// items. Throws CLI::ConfigError naming the section and key of a mistake.
std::vector<CLI::ConfigItem> fold_camera_sections(const std::vector<CLI::ConfigItem>& items);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_CLI_CAMERA_SECTIONS_H
