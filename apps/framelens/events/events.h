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
  std::optional<BestFace> best;  // face tracks whose snapshots decoded
};

struct ZoneChanged {
  int camera = 0;
  std::string zone;
  ZoneChange change;
  double wall_ms = 0.0;  // wall-clock time of the confirming frame
};

using Event = std::variant<TrackStarted, TrackEnded, ZoneChanged>;

// Where events go. publish is called from every camera's thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void publish(const Event& event) = 0;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_EVENTS_H
