// Turns one camera's frame results into events: its object and face tracks (with the best
// face snapshot of each face track) and, with parking zones, each zone's state changes. Pure
// bookkeeping; writing and publishing the events is up to the caller.
#ifndef FRAMELENS_APP_CAMERA_EVENTS_H
#define FRAMELENS_APP_CAMERA_EVENTS_H

#include <map>
#include <string>
#include <vector>

#include "events/events.h"
#include "events/track_book.h"
#include "frames/frame_result.h"
#include "zones/parking_zones.h"
#include "zones/zone_hysteresis.h"
#include "zones/zone_ledger.h"

namespace framelens::app {

struct EventSettings {
  double track_timeout_ms = 2000.0;
  bool write_best_faces = true;  // name a best/ file for each face track
  std::vector<ZoneSpec> zones;
  ZoneRule zone_rule;
  double zone_hold_ms = 3000.0;
};

struct ZoneReport {
  int camera = 0;
  std::string name;
  ZoneLedger ledger;
};

// The best/ file of a face track; later tracks with the same id get a suffix, so each track
// has its own file.
std::string best_face_file(int camera, std::uint32_t track_id, int repeat);

class CameraEvents {
 public:
  CameraEvents(int camera, EventSettings settings);

  // Takes one analysed frame; fills result.zones when the camera has zones.
  std::vector<Event> on_frame(FrameResult& result, const FrameMoment& moment);
  // The source ended: every open track ends.
  std::vector<Event> finish();

  std::vector<ZoneReport> zone_reports() const;

 private:
  struct Zone {
    ZoneSpec definition;
    ZoneHysteresis hysteresis;
    ZoneLedger ledger;
  };

  void keep_best_face(std::uint32_t track_id, const FaceResult& face, long long frame);
  TrackEnded ended(const TrackRecord& record);
  void track_zones(FrameResult& result, const FrameMoment& moment, std::vector<Event>& events);

  int camera_;
  EventSettings settings_;
  TrackBook tracks_;
  std::map<std::uint32_t, BestFace> best_faces_;  // of the open face tracks
  std::map<std::uint32_t, int> face_track_repeats_;
  std::vector<Zone> zones_;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_CAMERA_EVENTS_H
