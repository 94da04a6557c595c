/*
 * Keeps one open record per track key. Each observed frame first closes the records that timed
 * out, then opens or updates one per sighting, and hands back what started and ended. At the end
 * of a run, finish hands over whatever is still open.
 */
#include "events/track_book.h"

#include <set>

namespace framelens::app {

const char* track_kind_name(TrackKind kind) {
  return kind == TrackKind::face ? "face" : "object";
}

TrackBook::Update TrackBook::observe(const FrameMoment& moment,
                                     const std::vector<Sighting>& sightings) {
  Update update;
  for (auto it = open_.begin(); it != open_.end();) {
    // Runs before the sightings, so a key that returns too late starts a new record. A gap of
    // exactly the timeout keeps the track open.
    if (moment.time_ms - it->second.last.time_ms > timeout_ms_) {
      update.ended.push_back(it->second);
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  std::set<TrackKey> counted;
  for (const Sighting& sighting : sightings) {
    auto found = open_.find(sighting.key);
    if (found == open_.end()) {
      TrackRecord record;
      record.key = sighting.key;
      record.first = moment;
      record.last = moment;
      record.frames_seen = 1;
      record.best_score = sighting.score;
      record.best_box = sighting.box;
      record.best_frame = moment.frame;
      open_.emplace(sighting.key, record);
      counted.insert(sighting.key);
      update.started.push_back(record);
      continue;
    }
    TrackRecord& record = found->second;
    // A key sighted twice in one frame adds one to frames_seen, yet the second sighting can still
    // become the best.
    if (counted.insert(sighting.key).second) {
      record.last = moment;
      ++record.frames_seen;
    }
    // Strictly better only: of equal sightings the first is kept.
    if (sighting.score > record.best_score) {
      record.best_score = sighting.score;
      record.best_box = sighting.box;
      record.best_frame = moment.frame;
    }
  }
  return update;
}

// Ends every open track whatever its age; a second call straight after returns nothing.
std::vector<TrackRecord> TrackBook::finish() {
  std::vector<TrackRecord> ended;
  for (const auto& [key, record] : open_) ended.push_back(record);
  open_.clear();
  return ended;
}

}  // namespace framelens::app
