// Turns one camera's frame results into events: its object and face tracks (with the best
// face snapshot of each face track) and, with parking zones, each zone's state changes. Pure
// bookkeeping; writing and publishing the events is up to the caller.
#ifndef FRAMELENS_APP_CAMERA_EVENTS_H
#define FRAMELENS_APP_CAMERA_EVENTS_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "events/events.h"
#include "events/object_counts.h"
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
  CameraObjectZones object_zones;  // zones and lines counting object tracks
};

struct ZoneReport {
  int camera = 0;
  std::string name;
  ZoneLedger ledger;
};

// The best/ file of a face track; later tracks with the same id get a suffix, so each track
// has its own file.
std::string best_face_file(int camera, std::uint32_t track_id, int repeat);
// The best/ file of an object track: best/camera<ID>_<class>_track<N>.jpg (spaces in the class
// name become '_'), with the same suffix for later tracks of the same class and id.
std::string best_object_file(int camera, std::uint32_t class_id, std::uint32_t track_id,
                             int repeat);

// How good a crop of an object is for its track's best picture: its confidence times its
// box's area in pixels, so a sure, near (large) sighting wins over a sure, far one.
double object_snapshot_score(double confidence, const cv::Rect& box);

class CameraEvents {
 public:
  CameraEvents(int camera, EventSettings settings);

  // Takes one analysed frame; fills result.zones when the camera has zones.
  std::vector<Event> on_frame(FrameResult& result, const FrameMoment& moment);
  // The source ended: every open track ends.
  std::vector<Event> finish();

  std::vector<ZoneReport> zone_reports() const;

  // The score of the best crop kept for an open object track, if any; the caller crops and
  // encodes a sighting only when it beats this.
  std::optional<double> best_object_score(const TrackKey& key) const;
  // Keeps the crop (a JPEG) as the open track's best picture; it goes with its track_end.
  void keep_best_object(const TrackKey& key, std::vector<unsigned char> jpeg, double score,
                        long long frame);
  std::vector<ObjectZoneReport> object_zone_reports() const { return counts_.zone_reports(); }
  std::vector<LineReport> line_reports() const { return counts_.line_reports(); }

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
  std::map<TrackKey, BestFace> best_objects_;  // of the open object tracks
  std::map<TrackKey, int> object_track_repeats_;
  std::vector<Zone> zones_;
  ObjectCounts counts_;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_CAMERA_EVENTS_H
