// The parking zones file: named polygons per camera, in frame pixels or in fractions of the
// frame, and the rule that says whether a vehicle box takes a zone.
#ifndef FRAMELENS_APP_PARKING_ZONES_H
#define FRAMELENS_APP_PARKING_ZONES_H

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <opencv2/core/types.hpp>

#include "zones/zone_geometry.h"

namespace framelens::app {

// The file, JSON: an object keyed by camera id, each with "zones", a list of
// {"name": ..., "polygon": [[x, y], ...]} (at least three points), and optionally
// "units": "pixels" (the default) or "fractions" (x and y in [0, 1] of the frame's width and
// height, for a camera whose resolution may change). Names are unique per camera.
//   {"1": {"units": "fractions",
//          "zones": [{"name": "A1", "polygon": [[0.1, 0.5], [0.3, 0.5], [0.3, 0.9], [0.1, 0.9]]}]}}
struct ZoneSpec {
  std::string name;
  Polygon polygon;
  bool fractions = false;

  // The polygon in pixels of a frame of this size.
  Polygon in_pixels(int frame_width, int frame_height) const;
};

using ZonesByCamera = std::map<int, std::vector<ZoneSpec>>;

class ZoneFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ZoneFileError saying what is wrong, and where.
ZonesByCamera parse_parking_zones(const std::string& json_text);
ZonesByCamera load_parking_zones(const std::filesystem::path& file);

// One {"name": ..., "polygon": [...]} entry of a zones file, checked as every zone is (the
// object zones file uses it too); `where` begins the messages.
ZoneSpec parse_zone_object(const nlohmann::json& item, bool fractions, const std::string& where);
// A camera's "units": false for "pixels" (also when absent), true for "fractions"; anything
// else is refused with a ZoneFileError that `where` begins.
bool zone_units_are_fractions(const nlohmann::json& camera, const std::string& where);
// A zones file's JSON, with a key given twice in one object refused (nlohmann would keep the
// last silently). Throws ZoneFileError.
nlohmann::json parse_zones_json(const std::string& json_text);
// A zones file's text, refused when it is too large to be one. Throws ZoneFileError.
std::string read_zones_file(const std::filesystem::path& file);

// How a vehicle takes a zone: by default when the middle of its box's bottom edge lies in the
// zone; with an overlap, when the box covers at least that share of the zone's area.
struct ZoneRule {
  std::optional<double> overlap;
};

// Whether any of the boxes takes the zone.
bool zone_taken(const Polygon& zone, const std::vector<cv::Rect>& vehicle_boxes,
                const ZoneRule& rule);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_PARKING_ZONES_H
