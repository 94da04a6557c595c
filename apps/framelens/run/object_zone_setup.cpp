/*
 * Reads each distinct zones file once, matches its keys to cameras and collects the zones by
 * camera id. Each entry passes a chain of checks before it is stored, and the first failed check
 * throws, so a caller gets either a complete map or none. Whether a camera was left without an
 * entry is only known after the last file, so that check comes at the end.
 */
#include "run/object_zone_setup.h"

#include <algorithm>
#include <set>

#include "client/path_text.h"
#include "client/setup_error.h"

namespace framelens::app {

namespace {

// The comparison is textual: "2" finds camera 2, "02" does not, unless a camera has that name. The
// first match in list order wins, and an unnamed camera can't be found by an empty key.
const CameraSpec* camera_for_key(const std::vector<CameraSpec>& cameras, const std::string& key) {
  for (const CameraSpec& camera : cameras) {
    if (std::to_string(camera.id) == key || (!camera.name.empty() && camera.name == key)) {
      return &camera;
    }
  }
  return nullptr;
}

void check_classes(const CameraSpec& camera, const ClassSet& classes, const std::string& what) {
  // An empty set on the camera means it keeps all classes, so there is nothing to contradict. A
  // zone or line with an empty set passes too, as the loop has nothing to test.
  if (camera.classes.empty()) return;
  for (const std::uint32_t c : classes) {
    if (camera.classes.count(c) == 0) {
      throw SetupError("--zones: " + what + " of " + camera_label(camera) + " counts " +
                       class_names_text({c}) + ", which the camera leaves out (--classes " +
                       class_names_text(camera.classes) + ")");
    }
  }
}

}  // namespace

std::map<int, CameraObjectZones> load_camera_object_zones(const std::vector<CameraSpec>& cameras,
                                                          const std::filesystem::path& start_dir) {
  std::map<int, CameraObjectZones> by_camera;
  // A set, because cameras may share a file: loading it twice would make the second pass fail the
  // "given twice" check.
  std::set<std::string> files;
  for (const CameraSpec& camera : cameras) {
    if (!camera.zones_file.empty()) files.insert(camera.zones_file);
  }
  for (const std::string& file : files) {
    ObjectZonesByKey entries;
    try {
      // A relative name is taken from start_dir; an absolute one replaces it, as the path operator
      // / does.
      entries = load_object_zones(start_dir / path_from_utf8(file));
    } catch (const ZoneFileError& error) {
      throw SetupError(std::string("--zones ") + error.what());
    }
    for (auto& [key, zones] : entries) {
      const CameraSpec* camera = camera_for_key(cameras, key);
      if (camera == nullptr) {
        throw SetupError("--zones " + file + ": there is no camera \"" + key + "\"");
      }
      // The key was looked up among all cameras, not just those using this file, so it may name
      // one whose zones come from elsewhere.
      if (camera->zones_file != file) {
        throw SetupError("--zones " + file + ": " + camera_label(*camera) +
                         " takes its zones from " + camera->zones_file);
      }
      // Keys "2" and "lobby" can both mean camera 2. Without this check the later entry would
      // silently replace the earlier one.
      if (by_camera.count(camera->id) != 0) {
        throw SetupError("--zones " + file + ": " + camera_label(*camera) +
                         " is given twice (by id and by name)");
      }
      if (!camera->analyses.track) {
        throw SetupError("--zones " + file + ": " + camera_label(*camera) +
                         " has object zones or lines, which count tracks: add --track for it");
      }
      for (const ObjectZoneSpec& zone : zones.zones) {
        check_classes(*camera, zone.classes, "zone \"" + zone.area.name + "\"");
      }
      for (const LineSpec& line : zones.lines) {
        check_classes(*camera, line.classes, "line \"" + line.name + "\"");
      }
      // Moved only after every check has used the zones; the entry is not read again.
      by_camera[camera->id] = std::move(zones);
    }
  }
  // Cameras without own_zones_file may have no entry, so the returned map need not hold every
  // camera id.
  for (const CameraSpec& camera : cameras) {
    if (camera.own_zones_file && by_camera.count(camera.id) == 0) {
      throw SetupError("--zones " + camera.zones_file + ": nothing for " + camera_label(camera) +
                       " (key it by \"" + std::to_string(camera.id) + "\"" +
                       (camera.name.empty() ? "" : " or \"" + camera.name + "\"") + ")");
    }
  }
  return by_camera;
}

}  // namespace framelens::app
