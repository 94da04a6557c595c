// The command line of events: tracks, best faces and parking zones.
#ifndef FRAMELENS_APP_EVENT_OPTIONS_H
#define FRAMELENS_APP_EVENT_OPTIONS_H

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace framelens::app {

// What goes into snapshots/: every face snapshot, none (the best pictures go to best/), or
// nothing at all (no best/ pictures either). automatic: best on cameras that track faces, all
// on the others.
enum class SnapshotMode { automatic, all, best, none };

SnapshotMode resolve_snapshot_mode(SnapshotMode mode, bool track_faces);

struct EventOptions {
  double track_timeout_s = 2.0;
  SnapshotMode snapshots = SnapshotMode::automatic;
  std::string parking_zones;           // zones file; empty: none
  std::optional<double> zone_overlap;  // share of a zone a box must cover; none: bottom-centre
  double zone_hold_s = 3.0;
};

// Adds the options (with their environment variables and checks) to the command line.
void add_event_options(CLI::App& app, EventOptions& options);

// What is wrong with the options once parsed, if anything.
std::optional<std::string> check_event_options(const EventOptions& options);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_EVENT_OPTIONS_H
