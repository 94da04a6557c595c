// What the parking zones did over a run: per zone the share of time occupied and the number of
// changes (for the summary and summary.json), and occupancy.png, a timeline of every zone.
#ifndef FRAMELENS_APP_OCCUPANCY_REPORT_H
#define FRAMELENS_APP_OCCUPANCY_REPORT_H

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "events/camera_events.h"

namespace framelens::app {

inline constexpr const char kOccupancyChartName[] = "occupancy.png";

// The zones table of the summary; empty without zones.
std::string format_zone_summary(const std::vector<ZoneReport>& zones);

// [{"camera", "zone", "occupied_share", "changes", "state"}], the state at the end.
nlohmann::json zones_json(const std::vector<ZoneReport>& zones);

// One row per zone over the time analysed: green free, red occupied, grey unknown, with the
// zone's name on the left and the time axis in seconds below.
cv::Mat draw_occupancy_chart(const std::vector<ZoneReport>& zones);

// Writes occupancy.png into the folder; throws std::runtime_error when it cannot.
void write_occupancy_chart(const std::filesystem::path& out_dir,
                           const std::vector<ZoneReport>& zones);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_OCCUPANCY_REPORT_H
