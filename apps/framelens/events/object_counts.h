// One camera's object zones and counting lines over its object tracks: which tracks each zone
// holds, the crossings of each line, and the events they make (zone_enter, zone_exit,
// line_cross). Pure bookkeeping over what the frames show; writing and publishing is the
// caller's.
#ifndef FRAMELENS_APP_EVENTS_OBJECT_COUNTS_H
#define FRAMELENS_APP_EVENTS_OBJECT_COUNTS_H

#include <map>
#include <string>
#include <vector>

#include "events/events.h"
#include "events/track_book.h"
#include "frames/frame_result.h"
#include "zones/object_zones.h"

namespace framelens::app {

// What a run added up to in one zone or on one line, for the summary.
struct ObjectZoneReport {
  int camera = 0;
  std::string name;
  std::size_t peak = 0;
  double mean = 0.0;
  long long entries = 0;
  long long exits = 0;
  std::size_t inside_at_end = 0;
};

struct LineReport {
  int camera = 0;
  std::string name;
  long long in = 0;
  long long out = 0;
};

class ObjectCounts {
 public:
  ObjectCounts(int camera, CameraObjectZones definitions);

  bool empty() const { return zones_.empty() && lines_.empty(); }

  // Tracks that ended (by the track timeout): each leaves the zones that held it, as of the
  // last frame it was seen in.
  void tracks_ended(const std::vector<TrackRecord>& ended, std::vector<Event>& events);
  // One analysed frame's objects (tracked ones count; the others are passed over). Fills
  // result.object_zones and result.lines with the counts the frame ends with.
  void on_frame(FrameResult& result, const FrameMoment& moment, std::vector<Event>& events);

  std::vector<ObjectZoneReport> zone_reports() const;
  std::vector<LineReport> line_reports() const;

 private:
  struct Zone {
    ObjectZoneSpec definition;
    ZoneMembership members;
  };
  struct Line {
    LineSpec definition;
    std::map<TrackKey, LineTrack> tracks;
    long long in = 0;
    long long out = 0;
  };

  int camera_;
  std::vector<Zone> zones_;
  std::vector<Line> lines_;
};

// The key a zone keeps a track under.
std::uint64_t track_number(const TrackKey& key);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_EVENTS_OBJECT_COUNTS_H
