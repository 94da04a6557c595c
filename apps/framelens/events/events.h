// What a camera's frames add up to: tracks that start and end, the best face of each face
// track, and parking zones changing state. Produced by CameraEvents, written by EventLog and
// published by MqttPublisher.
#ifndef FRAMELENS_APP_EVENTS_H
#define FRAMELENS_APP_EVENTS_H

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "events/track_book.h"
#include "zones/line_crossing.h"
#include "zones/zone_hysteresis.h"

namespace framelens::app {

inline constexpr const char kBestDirName[] = "best";

struct BestFace {
  std::vector<unsigned char> jpeg;  // the snapshot as the library encoded it
  long long frame = 0;
  double score = 0.0;
  std::string file;  // relative to the output folder; empty when best pictures are not written
};

struct TrackStarted {
  int camera = 0;
  TrackRecord track;
};

struct TrackEnded {
  int camera = 0;
  TrackRecord track;
  // Face tracks whose snapshots decoded; object tracks of the classes --object-snapshots keeps
  // (their best crop).
  std::optional<BestFace> best;
};

struct ZoneChanged {
  int camera = 0;
  std::string zone;
  ZoneChange change;
  double wall_ms = 0.0;  // wall-clock time of the confirming frame
};

// An object track entering or leaving an object zone (zone_enter, zone_exit).
struct ZonePassage {
  int camera = 0;
  std::string zone;
  bool entered = false;
  TrackKey track;
  FrameMoment moment;        // the frame that showed it; for an ended track its last frame
  bool track_ended = false;  // left because the track ended, not seen outside
  std::size_t count = 0;     // the tracks the zone holds afterwards
};

// An object track crossing a counting line (line_cross).
struct LineCrossed {
  int camera = 0;
  std::string line;
  CrossDirection direction = CrossDirection::in;
  TrackKey track;
  FrameMoment moment;
  long long in_total = 0;  // the line's totals with this crossing
  long long out_total = 0;
};

using Event = std::variant<TrackStarted, TrackEnded, ZoneChanged, ZonePassage, LineCrossed>;

// Where events go. publish is called from every camera's thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void publish(const Event& event) = 0;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_EVENTS_H
