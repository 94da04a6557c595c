/*
 * Renders a run's zone and line reports twice, as aligned text tables and as a JSON object. Both
 * forms walk the reports in the order given, one row or item each, and look the camera id up in a
 * map of names. They differ for an id without a name: the table makes up a label, the JSON leaves
 * the name out. Nothing is kept between calls.
 */
#include "run/count_summary.h"

#include <cstdio>

namespace framelens::app {

namespace {

// An id missing from names still gets a label: 3 becomes "camera 3".
std::string label_of(const std::map<int, std::string>& names, int camera) {
  const auto found = names.find(camera);
  return found == names.end() ? "camera " + std::to_string(camera) : found->second;
}

}  // namespace

std::string format_count_summary(const std::vector<ObjectZoneReport>& zones,
                                 const std::vector<LineReport>& lines,
                                 const std::map<int, std::string>& names) {
  if (zones.empty() && lines.empty()) return {};
  std::string text;
  char row[512];
  if (!zones.empty()) {
    // The column widths here and in the row format below must change together, or headings and
    // figures no longer line up.
    std::snprintf(row, sizeof row, "\n%-24s %-20s %6s %8s %8s %8s %8s\n", "camera", "zone", "peak",
                  "mean", "entries", "exits", "at end");
    text += row;
    for (const ObjectZoneReport& zone : zones) {
      std::snprintf(row, sizeof row, "%-24s %-20s %6zu %8.2f %8lld %8lld %8zu\n",
                    label_of(names, zone.camera).c_str(), zone.name.c_str(), zone.peak, zone.mean,
                    zone.entries, zone.exits, zone.inside_at_end);
      text += row;
    }
  }
  if (!lines.empty()) {
    std::snprintf(row, sizeof row, "\n%-24s %-20s %8s %8s\n", "camera", "line", "in", "out");
    text += row;
    for (const LineReport& line : lines) {
      std::snprintf(row, sizeof row, "%-24s %-20s %8lld %8lld\n",
                    label_of(names, line.camera).c_str(), line.name.c_str(), line.in, line.out);
      text += row;
    }
  }
  return text;
}

nlohmann::json count_summary_json(const std::vector<ObjectZoneReport>& zones,
                                  const std::vector<LineReport>& lines,
                                  const std::map<int, std::string>& camera_names) {
  // The id is written for each item, the name only when the map has one, so readers of the JSON
  // must expect "camera_name" to be absent.
  const auto camera_of = [&](nlohmann::json& item, int camera) {
    item["camera"] = camera;
    if (const auto found = camera_names.find(camera); found != camera_names.end()) {
      item["camera_name"] = found->second;
    }
  };
  // Both arrays exist from the start, so a run with zones but no lines still gives "lines": [] and
  // not a missing key.
  nlohmann::json out = {{"zones", nlohmann::json::array()}, {"lines", nlohmann::json::array()}};
  for (const ObjectZoneReport& zone : zones) {
    nlohmann::json item = {{"zone", zone.name},   {"peak", zone.peak},
                           {"mean", zone.mean},   {"entries", zone.entries},
                           {"exits", zone.exits}, {"inside_at_end", zone.inside_at_end}};
    camera_of(item, zone.camera);
    out["zones"].push_back(item);
  }
  for (const LineReport& line : lines) {
    nlohmann::json item = {{"line", line.name}, {"in", line.in}, {"out", line.out}};
    camera_of(item, line.camera);
    out["lines"].push_back(item);
  }
  return out;
}

}  // namespace framelens::app
