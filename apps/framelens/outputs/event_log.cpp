/*
 * Writes events as JSON lines, each kind to the file that keeps it, and counts what was written.
 * publish() picks the branch by the event's type, builds the text before taking the mutex, then
 * appends and counts under it, so that lines and counts stay in step between threads. The
 * occupancy and object zone files are optional: a null pointer means that their events are dropped
 * silently. Event types without a branch are ignored.
 */
#include "outputs/event_log.h"

#include <stdexcept>
#include <system_error>

#include "client/path_text.h"
#include "client/setup_error.h"
#include "events/event_json.h"

namespace framelens::app {

namespace fs = std::filesystem;

EventLog::EventLog(const fs::path& out_dir, bool with_zones) : out_dir_(out_dir) {
  try {
    tracks_ = std::make_unique<WholeLineFile>(out_dir_ / kTracksFileName);
    // Left null without zones, which is what publish() tests before it writes a zone change.
    if (with_zones) occupancy_ = std::make_unique<WholeLineFile>(out_dir_ / kOccupancyFileName);
  } catch (const std::runtime_error& problem) {
    throw SetupError(problem.what());
  }
}

// Call this before events are published: zone passages and line crossings that come earlier are
// lost, and the pointer is set without the mutex.
void EventLog::keep_object_zones() {
  try {
    object_zones_ = std::make_unique<WholeLineFile>(out_dir_ / kObjectZonesFileName);
  } catch (const std::runtime_error& problem) {
    throw SetupError(problem.what());
  }
}

void EventLog::publish(const Event& event) {
  if (const auto* end = std::get_if<TrackEnded>(&event)) {
    // The picture first, so that a line never names a file that is not there.
    const bool with_picture = end->best && !end->best->file.empty();
    const fs::path picture = with_picture ? out_dir_ / end->best->file : fs::path();
    if (with_picture) {
      // best/ comes with the first best picture: a run that keeps none leaves no empty folder.
      std::error_code error;
      fs::create_directories(picture.parent_path(), error);
      if (error) throw std::runtime_error("cannot create " + utf8_of(picture.parent_path()));
      // Written outside the lock, so a slow picture does not hold up other threads' lines.
      write_file_whole(picture, end->best->jpeg.data(), end->best->jpeg.size());
    }
    const std::string line = track_end_json(*end).dump() + "\n";
    std::lock_guard<std::mutex> guard(mutex_);
    try {
      tracks_->append(line);
    } catch (const std::runtime_error&) {
      // No picture without the line that names it.
      std::error_code ignored;
      if (with_picture) fs::remove(picture, ignored);
      throw;
    }
    // Reached only when the append succeeded, so a failed line is never counted.
    ++counts_.tracks;
    if (with_picture) {
      ++(end->track.key.kind == TrackKind::face ? counts_.best_faces : counts_.best_objects);
    }
  } else if (const auto* change = std::get_if<ZoneChanged>(&event)) {
    const std::string line = zone_change_json(*change).dump() + "\n";
    std::lock_guard<std::mutex> guard(mutex_);
    if (!occupancy_) return;
    occupancy_->append(line);
    ++counts_.zone_changes;
  } else if (const auto* passage = std::get_if<ZonePassage>(&event)) {
    const std::string line = zone_passage_json(*passage).dump() + "\n";
    std::lock_guard<std::mutex> guard(mutex_);
    // Passages and line crossings share this file, and both are dropped until keep_object_zones()
    // has opened it.
    if (!object_zones_) return;
    object_zones_->append(line);
    ++counts_.zone_passages;
  } else if (const auto* crossed = std::get_if<LineCrossed>(&event)) {
    const std::string line = line_cross_json(*crossed).dump() + "\n";
    std::lock_guard<std::mutex> guard(mutex_);
    if (!object_zones_) return;
    object_zones_->append(line);
    ++counts_.line_crossings;
  }
}

EventFileCounts EventLog::counts() const {
  // Returns a copy taken under the lock, so the numbers belong to one moment.
  std::lock_guard<std::mutex> guard(mutex_);
  return counts_;
}

}  // namespace framelens::app
