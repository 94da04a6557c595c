#include "cli/event_options.h"

#include <map>

#include <CLI/CLI.hpp>

namespace framelens::app {

SnapshotMode resolve_snapshot_mode(SnapshotMode mode, bool track_faces) {
  if (mode != SnapshotMode::automatic) return mode;
  return track_faces ? SnapshotMode::best : SnapshotMode::all;
}

void add_event_options(CLI::App& app, EventOptions& options) {
  const char* events_group = "Events";
  app.add_option("--track-timeout", options.track_timeout_s,
                 "A track ends when not seen for this long (tracks.jsonl)")
      ->option_text("SECONDS (2)")
      ->check(CLI::Range(0.0, 86400.0))
      ->group(events_group);
  const std::map<std::string, SnapshotMode> modes = {
      {"all", SnapshotMode::all}, {"best", SnapshotMode::best}, {"none", SnapshotMode::none}};
  app.add_option("--snapshots", options.snapshots,
                 "Face pictures: all (every snapshot in snapshots/, best/ too), best (only "
                 "best/, one per face track), none; default best with --track-faces, else all")
      ->option_text("all|best|none")
      ->transform(CLI::CheckedTransformer(modes))
      ->group(events_group);
  app.add_option("--parking-zones", options.parking_zones,
                 "JSON file of named polygons per camera: occupancy.jsonl, occupancy.png")
      ->option_text("FILE")
      ->group(events_group);
  app.add_option("--zone-overlap", options.zone_overlap,
                 "A vehicle takes a zone when its box covers this share of it (default: when "
                 "the box's bottom-centre lies in the zone)")
      ->option_text("SHARE")
      ->check(CLI::Range(0.0, 1.0))
      ->group(events_group);
  app.add_option("--zone-hold", options.zone_hold_s,
                 "A zone changes state once the new state held this long")
      ->option_text("SECONDS (3)")
      ->check(CLI::Range(0.0, 86400.0))
      ->group(events_group);
}

std::optional<std::string> check_event_options(const EventOptions& options) {
  if (options.zone_overlap && *options.zone_overlap <= 0.0) {
    return std::string("--zone-overlap: the share must be above 0 (any touch would count)");
  }
  return std::nullopt;
}

}  // namespace framelens::app
