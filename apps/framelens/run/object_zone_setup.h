// Loading each camera's object zones and lines from the --zones files, checked against the
// cameras: every key of a file names one of its cameras, every camera given a file has its
// entry, and a zone's classes are classes its camera keeps.
#ifndef FRAMELENS_APP_RUN_OBJECT_ZONE_SETUP_H
#define FRAMELENS_APP_RUN_OBJECT_ZONE_SETUP_H

#include <filesystem>
#include <map>
#include <vector>

#include "cli/options.h"
#include "zones/object_zones.h"

namespace framelens::app {

// By camera id. Throws SetupError saying what is wrong.
std::map<int, CameraObjectZones> load_camera_object_zones(const std::vector<CameraSpec>& cameras,
                                                          const std::filesystem::path& start_dir);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_RUN_OBJECT_ZONE_SETUP_H
