#include "cli/camera_options.h"

#include <cctype>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string_view>

#include <CLI/CLI.hpp>

#include "cli/number_checks.h"

namespace framelens::app {

namespace {

std::optional<int> camera_id_of(std::string_view text) {
  long long value = 0;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, value);
  if (error != std::errc() || end != last || text.empty() || value < INT_MIN || value > INT_MAX) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

CameraSpec* find(std::vector<CameraSpec>& cameras, int id) {
  for (CameraSpec& camera : cameras) {
    if (camera.id == id) return &camera;
  }
  return nullptr;
}

struct Split {
  std::optional<int> camera;  // the ID before the separator, when there is one
  std::string value;
};

// "ID<sep>VALUE" when the part before the first separator is a camera id, else all of it.
Split split_camera(const std::string& text, char separator) {
  const std::size_t at = text.find(separator);
  if (at != std::string::npos) {
    if (const auto id = camera_id_of(std::string_view(text).substr(0, at))) {
      return Split{id, text.substr(at + 1)};
    }
  }
  return Split{std::nullopt, text};
}

std::vector<std::string> comma_items(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

}  // namespace

void add_camera_options(CLI::App& app, CameraOptionValues& values) {
  const char* group = "Cameras";
  app.add_option("--camera-name", values.names,
                 "Name camera ID, for messages, summaries and MQTT topics (letters, digits, - "
                 "and _)")
      ->option_text("ID=NAME ...")
      ->allow_extra_args(false)
      ->group(group);
  app.add_option("--classes", values.classes,
                 "Keep only these object classes (COCO names or ids), for every camera or, "
                 "with ID:, for one; the others are left out of results, tracks, drawings, "
                 "counts and events")
      ->option_text("[ID:]LIST ...")
      ->allow_extra_args(false)
      ->group(group);
  app.add_option("--zones", values.zones,
                 "JSON file of object zones and counting lines per camera (zones.jsonl), for "
                 "every camera or, with ID:, for one; needs --track")
      ->option_text("[ID:]FILE ...")
      ->allow_extra_args(false)
      ->group(group);
  app.add_option("--object-snapshots", values.object_snapshots,
                 "Keep the best crop of each object track of these classes (COCO names or ids, "
                 "or all) in best/, for every camera or, with ID:, for one; needs --track")
      ->option_text("[ID:]LIST ...")
      ->allow_extra_args(false)
      ->group(group);
  app.add_option("--camera-conf", values.confidences,
                 "Camera ID's own --conf, a fraction as --conf takes it")
      ->option_text("ID=VALUE ...")
      ->allow_extra_args(false)
      ->group(group);
}

std::optional<std::string> apply_camera_options(const CameraOptionValues& values,
                                                std::vector<CameraSpec>& cameras) {
  std::set<std::string> names;
  for (const std::string& text : values.names) {
    const Split split = split_camera(text, '=');
    CameraSpec* camera = split.camera ? find(cameras, *split.camera) : nullptr;
    if (!split.camera) return "--camera-name " + text + ": expected ID=NAME, e.g. 2=lobby";
    if (camera == nullptr)
      return "--camera-name " + text + ": there is no camera " + std::to_string(*split.camera);
    if (!valid_camera_name(split.value)) {
      return "--camera-name " + text +
             ": a name is 1 to 32 letters, digits, - or _, not digits only";
    }
    if (!names.insert(split.value).second) {
      return "--camera-name " + text + ": the name " + split.value + " is given twice";
    }
    camera->name = split.value;
  }

  ClassSet every;  // for cameras without their own list
  std::set<int> own;
  for (const std::string& text : values.classes) {
    const Split split = split_camera(text, ':');
    const ClassListResult parsed = parse_class_list(comma_items(split.value));
    if (parsed.problem) return "--classes " + text + ": " + *parsed.problem;
    if (!split.camera) {
      every.insert(parsed.classes.begin(), parsed.classes.end());
      continue;
    }
    CameraSpec* camera = find(cameras, *split.camera);
    if (camera == nullptr) {
      return "--classes " + text + ": there is no camera " + std::to_string(*split.camera);
    }
    own.insert(camera->id);
    camera->classes.insert(parsed.classes.begin(), parsed.classes.end());
  }
  for (CameraSpec& camera : cameras) {
    if (own.count(camera.id) == 0) camera.classes = every;
  }

  std::string every_file;
  for (const std::string& text : values.zones) {
    const Split split = split_camera(text, ':');
    if (split.value.empty()) return "--zones " + text + ": the file name is empty";
    if (!split.camera) {
      if (!every_file.empty() && every_file != split.value) {
        return "--zones " + text +
               ": one zones file serves every camera (its keys name them); "
               "give another file to one camera as ID:FILE";
      }
      every_file = split.value;
      continue;
    }
    CameraSpec* camera = find(cameras, *split.camera);
    if (camera == nullptr) {
      return "--zones " + text + ": there is no camera " + std::to_string(*split.camera);
    }
    camera->zones_file = split.value;
    camera->own_zones_file = true;
  }
  for (CameraSpec& camera : cameras) {
    if (camera.zones_file.empty()) camera.zones_file = every_file;
  }

  for (const std::string& text : values.object_snapshots) {
    const Split split = split_camera(text, ':');
    ClassSet classes;  // empty: all
    if (split.value != "all") {
      const ClassListResult parsed = parse_class_list(comma_items(split.value));
      if (parsed.problem) return "--object-snapshots " + text + ": " + *parsed.problem;
      classes = parsed.classes;
    }
    if (split.camera && find(cameras, *split.camera) == nullptr) {
      return "--object-snapshots " + text + ": there is no camera " + std::to_string(*split.camera);
    }
    bool any = false;
    for (CameraSpec& camera : cameras) {
      // A value for every camera goes to those that track objects.
      if (split.camera ? camera.id != *split.camera : !camera.analyses.track) continue;
      if (!camera.analyses.track) {
        return "--object-snapshots " + text + ": " + camera_label(camera) +
               " keeps one picture per object track: add --track for it";
      }
      // All classes once any value says all; else the classes of every value.
      const bool all =
          classes.empty() || (camera.object_snapshots && camera.snapshot_classes.empty());
      camera.snapshot_classes.insert(classes.begin(), classes.end());
      if (all) camera.snapshot_classes.clear();
      camera.object_snapshots = true;
      any = true;
    }
    if (!any) {
      return "--object-snapshots " + text +
             ": no camera tracks objects; it keeps one picture per object track (add --track)";
    }
  }

  for (const std::string& text : values.confidences) {
    const Split split = split_camera(text, '=');
    if (!split.camera || decimal_number_problem(split.value, -DBL_MAX, DBL_MAX)) {
      return "--camera-conf " + text + ": expected ID=VALUE with VALUE as --conf takes it";
    }
    CameraSpec* camera = find(cameras, *split.camera);
    if (camera == nullptr) {
      return "--camera-conf " + text + ": there is no camera " + std::to_string(*split.camera);
    }
    const double value = std::strtod(split.value.c_str(), nullptr);
    if (const auto problem = confidence_fraction_problem(
            "--camera-conf of camera " + std::to_string(*split.camera), value)) {
      return *problem;
    }
    camera->min_confidence = value;
  }
  return std::nullopt;
}

}  // namespace framelens::app
