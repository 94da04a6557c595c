#include "zones/object_zones.h"

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "client/path_text.h"
#include "zones/zone_bounds.h"

namespace framelens::app {

namespace {

using nlohmann::json;

constexpr double kMaxMargin = 10000.0;

const std::set<std::string> kCameraKeys = {"units", "zones", "lines"};
const std::set<std::string> kZoneKeys = {"name", "polygon", "classes", "anchor", "margin"};
const std::set<std::string> kLineKeys = {"name", "points", "in", "margin", "classes"};

void check_keys(const json& item, const std::set<std::string>& allowed, const std::string& where) {
  for (const auto& [key, value] : item.items()) {
    if (allowed.count(key) == 0) {
      std::string known;
      for (const std::string& name : allowed) known += (known.empty() ? "" : ", ") + name;
      throw ZoneFileError(where + ": unknown key \"" + key + "\" (known: " + known + ")");
    }
  }
}

ClassSet classes_of(const json& item, const std::string& where) {
  const auto found = item.find("classes");
  if (found == item.end()) return {};
  if (!found->is_array() || found->empty()) {
    throw ZoneFileError(where + ": \"classes\" is a non-empty list of COCO names or ids");
  }
  std::vector<std::string> names;
  for (const json& entry : *found) {
    if (entry.is_string()) {
      names.push_back(entry.get<std::string>());
    } else if (entry.is_number_unsigned()) {
      names.push_back(std::to_string(entry.get<unsigned long long>()));
    } else {
      throw ZoneFileError(where + ": \"classes\" holds COCO names or ids, not " + entry.dump());
    }
  }
  ClassListResult parsed = parse_class_list(names);
  if (parsed.problem) throw ZoneFileError(where + ": \"classes\": " + *parsed.problem);
  return parsed.classes;
}

double margin_of(const json& margin, const std::string& where) {
  if (!margin.is_number() || !std::isfinite(margin.get<double>()) || margin.get<double>() < 0.0 ||
      margin.get<double>() > kMaxMargin) {
    throw ZoneFileError(where + ": \"margin\" is a distance in pixels, 0 to 10000");
  }
  return margin.get<double>();
}

ObjectZoneSpec parse_object_zone(const json& item, bool fractions, const std::string& where) {
  if (!item.is_object()) throw ZoneFileError(where + ": a zone is an object with name and polygon");
  check_keys(item, kZoneKeys, where);
  // The polygon goes through the parking zones' own checks, without the keys only object
  // zones have.
  json area = item;
  area.erase("classes");
  area.erase("anchor");
  area.erase("margin");
  ObjectZoneSpec zone;
  zone.area = parse_zone_object(area, fractions, where);
  const std::string at = where + " (\"" + zone.area.name + "\")";
  zone.classes = classes_of(item, at);
  if (const auto anchor = item.find("anchor"); anchor != item.end()) {
    if (*anchor == "center" || *anchor == "centre") {
      zone.anchor = Anchor::centre;
    } else if (*anchor != "bottom-center" && *anchor != "bottom-centre") {
      throw ZoneFileError(at + ": \"anchor\" is \"bottom-center\" (the default) or \"center\"");
    }
  }
  if (const auto margin = item.find("margin"); margin != item.end()) {
    zone.margin = margin_of(*margin, at);
  }
  return zone;
}

LineSpec parse_line(const json& item, bool fractions, const std::string& where) {
  if (!item.is_object()) {
    throw ZoneFileError(where + ": a line is an object with name, points and in");
  }
  check_keys(item, kLineKeys, where);
  const auto points = item.find("points");
  const auto in = item.find("in");
  if (points == item.end() || !points->is_array() || points->size() != 2) {
    throw ZoneFileError(where + ": \"points\" must be two [x, y] points");
  }
  if (in == item.end()) {
    throw ZoneFileError(where + ": \"in\" must be an [x, y] point on the side counted as in");
  }
  // The two ends and the "in" point go through the same checks as a zone's corners: a
  // triangle of them has an area exactly when the ends differ and "in" lies off the line.
  json triangle = {{"polygon", json::array({(*points)[0], (*points)[1], *in})}};
  if (const auto name = item.find("name"); name != item.end()) triangle["name"] = *name;
  ZoneSpec checked;
  try {
    checked = parse_zone_object(triangle, fractions, where);
  } catch (const ZoneFileError& problem) {
    const std::string text = problem.what();
    if (text.find("no area") == std::string::npos) throw;
    throw ZoneFileError(where + ": the two points must differ and \"in\" must lie off the line");
  }
  LineSpec line;
  line.name = checked.name;
  line.a = checked.polygon[0];
  line.b = checked.polygon[1];
  line.in_point = checked.polygon[2];
  line.fractions = fractions;
  const std::string at = where + " (\"" + line.name + "\")";
  if (const auto margin = item.find("margin"); margin != item.end()) {
    line.margin = margin_of(*margin, at);
  }
  line.classes = classes_of(item, at);
  return line;
}

}  // namespace

CountingLine LineSpec::in_pixels(int frame_width, int frame_height) const {
  const auto scaled = [&](const cv::Point2d& p) {
    return fractions ? cv::Point2d(p.x * frame_width, p.y * frame_height) : p;
  };
  return CountingLine{scaled(a), scaled(b), scaled(in_point), margin};
}

ObjectZonesByKey parse_object_zones(const std::string& json_text) {
  const json document = parse_zones_json(json_text);
  if (!document.is_object() || document.empty()) {
    throw ZoneFileError(
        "expected an object keyed by camera id or name, e.g. {\"1\": {\"zones\": [...]}}");
  }
  ObjectZonesByKey cameras;
  for (const auto& [key, value] : document.items()) {
    // Quoted as JSON, so that a key cannot send escape sequences to the terminal.
    const std::string where =
        "camera " + json(key).dump(-1, ' ', false, json::error_handler_t::replace);
    if (!zone_camera_id(key) && !valid_camera_name(key)) {
      throw ZoneFileError(where + ": the key must be a camera id (digits only) or a camera's name");
    }
    if (!value.is_object()) throw ZoneFileError(where + ": expected {\"zones\": [...]}");
    check_keys(value, kCameraKeys, where);
    const bool fractions = zone_units_are_fractions(value, where);
    const auto zones = value.find("zones");
    const auto lines = value.find("lines");
    if ((zones != value.end() && !zones->is_array()) ||
        (lines != value.end() && !lines->is_array())) {
      throw ZoneFileError(where + ": \"zones\" and \"lines\" are lists");
    }
    const std::size_t zone_count = zones == value.end() ? 0 : zones->size();
    const std::size_t line_count = lines == value.end() ? 0 : lines->size();
    if (zone_count + line_count == 0) {
      throw ZoneFileError(where + ": give at least one of \"zones\" and \"lines\"");
    }
    if (zone_count + line_count > kMostZonesPerCamera) {
      throw ZoneFileError(where + ": more than " + std::to_string(kMostZonesPerCamera) +
                          " zones and lines");
    }
    CameraObjectZones& camera = cameras[key];
    std::set<std::string> names;  // zones and lines share one namespace: topics use the name
    for (std::size_t i = 0; i < zone_count; ++i) {
      camera.zones.push_back(
          parse_object_zone((*zones)[i], fractions, where + ", zone " + std::to_string(i)));
      if (!names.insert(camera.zones.back().area.name).second) {
        throw ZoneFileError(where + ": the name \"" + camera.zones.back().area.name +
                            "\" is used twice");
      }
    }
    for (std::size_t i = 0; i < line_count; ++i) {
      camera.lines.push_back(
          parse_line((*lines)[i], fractions, where + ", line " + std::to_string(i)));
      if (!names.insert(camera.lines.back().name).second) {
        throw ZoneFileError(where + ": the name \"" + camera.lines.back().name +
                            "\" is used twice");
      }
    }
  }
  return cameras;
}

ObjectZonesByKey load_object_zones(const std::filesystem::path& file) {
  const std::string text = read_zones_file(file);
  try {
    return parse_object_zones(text);
  } catch (const ZoneFileError& problem) {
    throw ZoneFileError(utf8_of(file) + ": " + problem.what());
  }
}

}  // namespace framelens::app
