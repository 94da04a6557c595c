// The object zones file (--zones): per camera, zones that count tracked objects and lines that
// count their crossings, in frame pixels or fractions of the frame. The parking zones' format,
// extended: the same camera keys, "units" and zone polygons (checked with the same bounds),
// plus per zone "classes" and "anchor", and a list of "lines".
//   {"1": {"units": "fractions",
//          "zones": [{"name": "hall", "polygon": [[0.1, 0.5], [0.6, 0.5], [0.6, 0.9]],
//                     "classes": ["person"], "anchor": "center"}],
//          "lines": [{"name": "door", "points": [[0.5, 0.2], [0.5, 0.8]], "in": [0.9, 0.5],
//                     "margin": 6, "classes": ["person", "bicycle"]}]}}
// A key is a camera id or a camera's name from the config file. "classes" (COCO names or
// ids) limits a zone or line to those classes (default: every class the camera keeps);
// "anchor" is "bottom-center" (default: where an object stands) or "center"; "in" is any
// point on the side a crossing into counts as "in"; a line's "margin" is how far (pixels) past
// the line an anchor must reach before its side counts (default 8), so jitter on the line is no
// crossing; a zone's "margin" (default 0) is how far from its edge an anchor must be to enter
// or leave it.
#ifndef FRAMELENS_APP_ZONES_OBJECT_ZONES_H
#define FRAMELENS_APP_ZONES_OBJECT_ZONES_H

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "client/class_filter.h"
#include "zones/line_crossing.h"
#include "zones/parking_zones.h"
#include "zones/zone_membership.h"

namespace framelens::app {

inline constexpr double kDefaultLineMargin = 8.0;

struct ObjectZoneSpec {
  ZoneSpec area;     // name, polygon and units, as a parking zone's
  ClassSet classes;  // empty: every class
  Anchor anchor = Anchor::bottom_centre;
  double margin = 0.0;  // pixels from the edge within which a track neither enters nor leaves
};

struct LineSpec {
  std::string name;
  cv::Point2d a;
  cv::Point2d b;
  cv::Point2d in_point;
  bool fractions = false;
  double margin = kDefaultLineMargin;  // pixels
  ClassSet classes;

  CountingLine in_pixels(int frame_width, int frame_height) const;
};

struct CameraObjectZones {
  std::vector<ObjectZoneSpec> zones;
  std::vector<LineSpec> lines;
};

// Keyed as in the file: a camera id or name.
using ObjectZonesByKey = std::map<std::string, CameraObjectZones>;

// Throws ZoneFileError saying what is wrong, and where.
ObjectZonesByKey parse_object_zones(const std::string& json_text);
ObjectZonesByKey load_object_zones(const std::filesystem::path& file);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_ZONES_OBJECT_ZONES_H
