#include "zones/parking_zones.h"

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/path_text.h"

namespace framelens::app {

namespace {

using nlohmann::json;

// Zones files are hand-written and small; anything larger is not one.
constexpr std::uintmax_t kMaxZoneFileBytes = 1 << 20;
constexpr std::size_t kMaxZonePoints = 1000;
constexpr std::size_t kMaxZoneNameLength = 64;

std::optional<int> camera_id_of(const std::string& key) {
  std::size_t used = 0;
  try {
    const int id = std::stoi(key, &used);
    if (used == key.size()) return id;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

ZoneSpec parse_zone(const json& item, bool fractions, const std::string& where) {
  if (!item.is_object()) throw ZoneFileError(where + ": a zone is an object with name and polygon");
  ZoneSpec zone;
  zone.fractions = fractions;
  const auto name = item.find("name");
  if (name == item.end() || !name->is_string() || name->get<std::string>().empty()) {
    throw ZoneFileError(where + ": \"name\" must be a non-empty string");
  }
  zone.name = name->get<std::string>();
  if (zone.name.size() > kMaxZoneNameLength) {
    throw ZoneFileError(where + ": the name is longer than " + std::to_string(kMaxZoneNameLength) +
                        " characters");
  }
  const std::string at = where + " (\"" + zone.name + "\")";
  const auto polygon = item.find("polygon");
  if (polygon == item.end() || !polygon->is_array() || polygon->size() < 3 ||
      polygon->size() > kMaxZonePoints) {
    throw ZoneFileError(at + ": \"polygon\" must be a list of 3 to " +
                        std::to_string(kMaxZonePoints) + " [x, y] points");
  }
  for (const json& point : *polygon) {
    if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number()) {
      throw ZoneFileError(at + ": each point is [x, y], two numbers");
    }
    const double x = point[0].get<double>();
    const double y = point[1].get<double>();
    if (!std::isfinite(x) || !std::isfinite(y) || x < 0.0 || y < 0.0 ||
        (fractions && (x > 1.0 || y > 1.0))) {
      throw ZoneFileError(at + ": point [" + point[0].dump() + ", " + point[1].dump() +
                          "] is outside the frame" +
                          (fractions ? " (fractions lie in [0, 1])" : ""));
    }
    zone.polygon.emplace_back(x, y);
  }
  if (polygon_area(zone.polygon) <= 0.0) throw ZoneFileError(at + ": the polygon has no area");
  return zone;
}

}  // namespace

Polygon ZoneSpec::in_pixels(int frame_width, int frame_height) const {
  if (!fractions) return polygon;
  Polygon pixels;
  pixels.reserve(polygon.size());
  for (const cv::Point2d& point : polygon) {
    pixels.emplace_back(point.x * frame_width, point.y * frame_height);
  }
  return pixels;
}

ZonesByCamera parse_parking_zones(const std::string& json_text) {
  json document;
  try {
    document = json::parse(json_text);
  } catch (const json::parse_error& error) {
    throw ZoneFileError(std::string("not JSON: ") + error.what());
  }
  if (!document.is_object() || document.empty()) {
    throw ZoneFileError("expected an object keyed by camera id, e.g. {\"1\": {\"zones\": [...]}}");
  }
  ZonesByCamera cameras;
  for (const auto& [key, value] : document.items()) {
    const auto id = camera_id_of(key);
    const std::string where = "camera \"" + key + "\"";
    if (!id) throw ZoneFileError(where + ": the key must be a camera id");
    if (!value.is_object()) throw ZoneFileError(where + ": expected {\"zones\": [...]}");
    bool fractions = false;
    if (const auto units = value.find("units"); units != value.end()) {
      if (*units == "fractions") {
        fractions = true;
      } else if (*units != "pixels") {
        throw ZoneFileError(where + ": \"units\" is \"pixels\" or \"fractions\"");
      }
    }
    const auto zones = value.find("zones");
    if (zones == value.end() || !zones->is_array() || zones->empty()) {
      throw ZoneFileError(where + ": \"zones\" must be a non-empty list");
    }
    std::set<std::string> names;
    std::vector<ZoneSpec>& specs = cameras[*id];
    for (std::size_t i = 0; i < zones->size(); ++i) {
      specs.push_back(parse_zone((*zones)[i], fractions, where + ", zone " + std::to_string(i)));
      if (!names.insert(specs.back().name).second) {
        throw ZoneFileError(where + ": zone name \"" + specs.back().name + "\" is used twice");
      }
    }
  }
  return cameras;
}

ZonesByCamera load_parking_zones(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) throw ZoneFileError(utf8_of(file) + ": " + error.message());
  if (size > kMaxZoneFileBytes) throw ZoneFileError(utf8_of(file) + ": larger than 1 MiB");
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) throw ZoneFileError(utf8_of(file) + ": cannot be read");
  try {
    return parse_parking_zones(text.str());
  } catch (const ZoneFileError& problem) {
    throw ZoneFileError(utf8_of(file) + ": " + problem.what());
  }
}

bool zone_taken(const Polygon& zone, const std::vector<cv::Rect>& vehicle_boxes,
                const ZoneRule& rule) {
  for (const cv::Rect& box : vehicle_boxes) {
    const cv::Rect2d area(box);
    if (rule.overlap ? covered_share(zone, area) >= *rule.overlap
                     : contains_point(zone, bottom_centre(area))) {
      return true;
    }
  }
  return false;
}

}  // namespace framelens::app
