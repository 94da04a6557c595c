/*
 * Turns the text of a zones file into checked ZoneSpec lists keyed by camera id, and decides
 * whether vehicle boxes take a zone. load_parking_zones passes the text from read_zones_file to
 * parse_parking_zones, which settles each camera's id and units before parse_zone_object checks
 * its zones. The first problem found ends the load with a ZoneFileError, to which the outer steps
 * add the place, so that a message reads from file to camera to zone to point. zone_taken compares
 * coordinates as given, so a zone in fractions has to go through ZoneSpec::in_pixels first.
 */
#include "zones/parking_zones.h"

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/path_text.h"
#include "zones/zone_bounds.h"

namespace framelens::app {

namespace {

using nlohmann::json;

// Zones files are hand-written and small; anything larger is not one.
constexpr std::uintmax_t kMaxZoneFileBytes = 1 << 20;

// A name or key as it appears in messages: quoted, with control characters escaped, so that a
// name cannot send escape sequences to the terminal.
std::string quoted_name(const std::string& text) {
  // With the replace handler, bytes that are not valid UTF-8 become a replacement character; the
  // default handler would throw from inside the building of an error message.
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// nlohmann keeps the last of duplicated keys silently; a zones file with two entries for one
// camera (or two polygons for one zone) is refused instead. Names the first duplicate.
json parse_zones_json(const std::string& json_text) {
  // One set of keys for each object still open, the innermost last. A set goes when its object
  // ends, so "name" in two neighbouring zones is no duplicate.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  int duplicate_depth = 0;
  const json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event,
                                                json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      open_objects.pop_back();
    } else if (event == json::parse_event_t::key && !duplicate &&
               !open_objects.back().insert(parsed.get<std::string>()).second) {
      duplicate = parsed.get<std::string>();
      duplicate_depth = depth;
    }
    // True keeps the value and lets the parse run on after a duplicate, so a syntax error later in
    // the text is reported ahead of the duplicate.
    return true;
  };
  json document;
  try {
    document = json::parse(json_text, note_keys);
  } catch (const json::parse_error& error) {
    throw ZoneFileError(std::string("not JSON: ") + error.what());
  }
  if (duplicate) {
    // Depth 1 is a key of the outermost object, hence a camera id. A second "units" in a camera
    // has depth 2 and a second "name" in a zone has depth 4, and both get the general message.
    throw ZoneFileError(duplicate_depth == 1
                            ? "camera " + quoted_name(*duplicate) + " appears twice"
                            : "key " + quoted_name(*duplicate) + " appears twice in one object");
  }
  return document;
}

// Checks the name before the polygon, so that the polygon's messages can carry the name as well as
// `where`.
ZoneSpec parse_zone_object(const json& item, bool fractions, const std::string& where) {
  if (!item.is_object()) throw ZoneFileError(where + ": a zone is an object with name and polygon");
  ZoneSpec zone;
  zone.fractions = fractions;
  const auto name = item.find("name");
  if (name == item.end() || !name->is_string() || name->get<std::string>().empty()) {
    throw ZoneFileError(where + ": \"name\" must be a non-empty string");
  }
  zone.name = name->get<std::string>();
  // An overlong name is refused before `at` is built, so no message repeats it.
  if (zone.name.size() > kMostZoneNameLength) {
    throw ZoneFileError(where + ": the name is longer than " + std::to_string(kMostZoneNameLength) +
                        " characters");
  }
  const std::string at = where + " (" + quoted_name(zone.name) + ")";
  const auto polygon = item.find("polygon");
  if (polygon == item.end() || !polygon->is_array() || polygon->size() < 3 ||
      polygon->size() > kMostZonePoints) {
    throw ZoneFileError(at + ": \"polygon\" must be a list of 3 to " +
                        std::to_string(kMostZonePoints) + " [x, y] points");
  }
  for (std::size_t i = 0; i < polygon->size(); ++i) {
    const json& point = (*polygon)[i];
    if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number()) {
      throw ZoneFileError(at + ": each point is [x, y], two numbers");
    }
    const double x = point[0].get<double>();
    const double y = point[1].get<double>();
    // Points count from 0 in the message. In fractions, [0.3, 1.5] as the third point gives "point
    // 2 [0.3, 1.5]: y = 1.5 is outside 0 to 1 (fractions of the frame)".
    if (const auto problem = zone_point_problem(x, y, fractions)) {
      throw ZoneFileError(at + ", point " + std::to_string(i) + " [" + point[0].dump() + ", " +
                          point[1].dump() + "]: " + *problem);
    }
    zone.polygon.emplace_back(x, y);
  }
  // Refuses points on one line, such as (0,0), (1,1), (2,2), and also a crossed outline whose
  // halves cancel, such as (0,0), (2,2), (2,0), (0,2). covered_share divides by this area.
  if (polygon_area(zone.polygon) <= 0.0) throw ZoneFileError(at + ": the polygon has no area");
  return zone;
}

// Scales fractions by the frame's size: (0.25, 0.5) on a 1280x720 frame becomes (320, 360). A
// polygon already in pixels comes back unchanged, whatever the frame's size.
Polygon ZoneSpec::in_pixels(int frame_width, int frame_height) const {
  if (!fractions) return polygon;
  Polygon pixels;
  pixels.reserve(polygon.size());
  for (const cv::Point2d& point : polygon) {
    pixels.emplace_back(point.x * frame_width, point.y * frame_height);
  }
  return pixels;
}

bool zone_units_are_fractions(const json& camera, const std::string& where) {
  const auto units = camera.find("units");
  // Only an absent "units" means the default; null or a number equals neither string and ends in
  // the throw below.
  if (units == camera.end() || *units == "pixels") return false;
  if (*units == "fractions") return true;
  throw ZoneFileError(where + ": \"units\" is \"pixels\" or \"fractions\"");
}

ZonesByCamera parse_parking_zones(const std::string& json_text) {
  const json document = parse_zones_json(json_text);
  // An empty object is refused too, so a successful parse holds at least one camera, and each
  // camera at least one zone.
  if (!document.is_object() || document.empty()) {
    throw ZoneFileError("expected an object keyed by camera id, e.g. {\"1\": {\"zones\": [...]}}");
  }
  ZonesByCamera cameras;
  for (const auto& [key, value] : document.items()) {
    const auto id = zone_camera_id(key);
    const std::string where = "camera " + quoted_name(key);
    if (!id) throw ZoneFileError(where + ": the key must be a camera id, written as digits only");
    if (!value.is_object()) throw ZoneFileError(where + ": expected {\"zones\": [...]}");
    const bool fractions = zone_units_are_fractions(value, where);
    const auto zones = value.find("zones");
    if (zones == value.end() || !zones->is_array() || zones->empty()) {
      throw ZoneFileError(where + ": \"zones\" must be a non-empty list");
    }
    if (zones->size() > kMostZonesPerCamera) {
      throw ZoneFileError(where + ": " + std::to_string(zones->size()) + " zones, more than the " +
                          std::to_string(kMostZonesPerCamera) + " a camera may have");
    }
    // Made afresh for each camera, so two cameras may both have a zone "A1". Names compare
    // exactly: "A1" and "a1" are different zones.
    std::set<std::string> names;
    // Creates a new entry each time: repeated keys were refused by parse_zones_json, and
    // zone_camera_id accepts a single spelling per id, so two keys cannot merge their zones under
    // one id.
    std::vector<ZoneSpec>& specs = cameras[*id];
    for (std::size_t i = 0; i < zones->size(); ++i) {
      specs.push_back(
          parse_zone_object((*zones)[i], fractions, where + ", zone " + std::to_string(i)));
      if (!names.insert(specs.back().name).second) {
        throw ZoneFileError(where + ": zone name " + quoted_name(specs.back().name) +
                            " is used twice");
      }
    }
  }
  return cameras;
}

std::string read_zones_file(const std::filesystem::path& file) {
  std::error_code error;
  // The size is asked before the file is opened, so an oversized file is never read into memory. A
  // file of exactly 1 MiB still passes.
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) throw ZoneFileError(utf8_of(file) + ": " + error.message());
  if (size > kMaxZoneFileBytes) throw ZoneFileError(utf8_of(file) + ": larger than 1 MiB");
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Tests `in`, not `text`: inserting an empty file's buffer sets the fail bit on `text`, which
  // would report the file as unreadable. An empty file returns empty text, which the parser then
  // refuses as not JSON.
  if (!in) throw ZoneFileError(utf8_of(file) + ": cannot be read");
  return text.str();
}

ZonesByCamera load_parking_zones(const std::filesystem::path& file) {
  // Stays outside the try block because its errors already begin with the path; inside, the path
  // would appear twice.
  const std::string text = read_zones_file(file);
  try {
    return parse_parking_zones(text);
  } catch (const ZoneFileError& problem) {
    throw ZoneFileError(utf8_of(file) + ": " + problem.what());
  }
}

// Judges the boxes one at a time and stops at the first that takes the zone. Shares do not add up:
// with an overlap of 0.5, two boxes covering 0.3 each leave the zone free.
bool zone_taken(const Polygon& zone, const std::vector<cv::Rect>& vehicle_boxes,
                const ZoneRule& rule) {
  for (const cv::Rect& box : vehicle_boxes) {
    const cv::Rect2d area(box);
    // The condition asks whether an overlap was given, not what it is. The share is inclusive, so
    // covering exactly half meets an overlap of 0.5.
    if (rule.overlap ? covered_share(zone, area) >= *rule.overlap
                     : contains_point(zone, bottom_centre(area))) {
      return true;
    }
  }
  return false;
}

}  // namespace framelens::app
