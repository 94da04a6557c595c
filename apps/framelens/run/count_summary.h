// The end of a run for object zones and counting lines: per zone its peak and mean count and
// its entries, per line its in and out totals, as a table and for summary.json.
#ifndef FRAMELENS_APP_RUN_COUNT_SUMMARY_H
#define FRAMELENS_APP_RUN_COUNT_SUMMARY_H

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/object_counts.h"

namespace framelens::app {

// names: camera id to the label messages use ("camera 2 (lobby)"). Empty when there is
// neither a zone nor a line.
std::string format_count_summary(const std::vector<ObjectZoneReport>& zones,
                                 const std::vector<LineReport>& lines,
                                 const std::map<int, std::string>& names);

// {"zones": [...], "lines": [...]}; each item names its camera by id (and name, if any).
nlohmann::json count_summary_json(const std::vector<ObjectZoneReport>& zones,
                                  const std::vector<LineReport>& lines,
                                  const std::map<int, std::string>& camera_names);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_RUN_COUNT_SUMMARY_H
