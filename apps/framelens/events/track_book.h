// Bookkeeping of one camera's tracks: which object and face tracks are open, when each was
// first and last seen, and its best sighting. A track ends when it has not been seen for the
// timeout, or when the source ends.
#ifndef FRAMELENS_APP_TRACK_BOOK_H
#define FRAMELENS_APP_TRACK_BOOK_H

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include <opencv2/core/types.hpp>

namespace framelens::app {

enum class TrackKind { object, face };

const char* track_kind_name(TrackKind kind);

// An object track is a (class, track id) pair as the library reports it; a face track is a
// face track id (class 0).
struct TrackKey {
  TrackKind kind = TrackKind::object;
  std::uint32_t class_id = 0;
  std::uint32_t id = 0;

  bool operator<(const TrackKey& other) const {
    return std::tie(kind, class_id, id) < std::tie(other.kind, other.class_id, other.id);
  }
  bool operator==(const TrackKey& other) const {
    return kind == other.kind && class_id == other.class_id && id == other.id;
  }
};

// When a frame was analysed: its number, its time in the source (or since the start, for
// sources without times) and the wall-clock time, in milliseconds since the Unix epoch.
struct FrameMoment {
  long long frame = 0;
  double time_ms = 0.0;
  double wall_ms = 0.0;
};

// One track seen in one frame. score: the object's confidence, or the face snapshot's quality.
struct Sighting {
  TrackKey key;
  double score = 0.0;
  cv::Rect box;
};

struct TrackRecord {
  TrackKey key;
  FrameMoment first;
  FrameMoment last;
  long long frames_seen = 0;
  double best_score = 0.0;
  cv::Rect best_box;
  long long best_frame = 0;
};

class TrackBook {
 public:
  explicit TrackBook(double timeout_ms) : timeout_ms_(timeout_ms) {}

  struct Update {
    std::vector<TrackRecord> started;  // as first seen
    std::vector<TrackRecord> ended;    // complete
  };

  // Takes one analysed frame's sightings (one per track; a repeated key counts once, its best
  // score kept). Tracks not seen for longer than the timeout end first; a key seen again after
  // that starts a new track.
  Update observe(const FrameMoment& moment, const std::vector<Sighting>& sightings);

  // Ends every open track (the source ended), in key order.
  std::vector<TrackRecord> finish();

  std::size_t open_tracks() const { return open_.size(); }

 private:
  double timeout_ms_;
  std::map<TrackKey, TrackRecord> open_;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_TRACK_BOOK_H
