/*
 * Keeps the event files of one run. The constructor makes the folder and opens the line files;
 * publish then sorts events by type, writes an ended track's picture and line or a zone's change,
 * and passes over track starts. One mutex guards the line streams and the counts, so that camera
 * threads can share the log.
 */
#include "events/event_log.h"

#include <stdexcept>
#include <system_error>

#include "client/path_text.h"
#include "client/setup_error.h"
#include "events/event_json.h"

namespace framelens::app {

namespace fs = std::filesystem;

EventLog::EventLog(const fs::path& out_dir, bool with_zones) : out_dir_(out_dir) {
  std::error_code error;
  // Creating the inner folder also creates the output folder above it; folders that already exist
  // are no error.
  fs::create_directories(out_dir_ / kBestDirName, error);
  if (error) {
    throw SetupError("cannot create " + utf8_of(out_dir_ / kBestDirName) + ": " + error.message());
  }
  tracks_.open(out_dir_ / kTracksFileName, std::ios::binary | std::ios::trunc);
  if (!tracks_) throw SetupError("cannot write " + utf8_of(out_dir_ / kTracksFileName));
  if (with_zones) {
    occupancy_.open(out_dir_ / kOccupancyFileName, std::ios::binary | std::ios::trunc);
    if (!occupancy_) throw SetupError("cannot write " + utf8_of(out_dir_ / kOccupancyFileName));
  }
}

// The caller must hold mutex_. The flush comes before the test, so a failure to write buffered
// text shows up here; a failed stream stays failed, so later lines throw too.
void EventLog::write_line(std::ofstream& file, const char* name, const std::string& line) {
  file << line;
  file.flush();
  if (!file) throw std::runtime_error("cannot write " + utf8_of(out_dir_ / name));
}

void EventLog::publish(const Event& event) {
  if (const auto* end = std::get_if<TrackEnded>(&event)) {
    // The picture first, so that a line never names a file that is not there.
    if (end->best && !end->best->file.empty()) {
      const fs::path path = out_dir_ / end->best->file;
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(end->best->jpeg.data()),
                static_cast<std::streamsize>(end->best->jpeg.size()));
      // Closed before the test, because closing writes out what is still buffered and may fail.
      out.close();
      if (!out) throw std::runtime_error("cannot write " + utf8_of(path));
    }
    const std::string line = track_end_json(*end).dump() + "\n";
    std::lock_guard<std::mutex> guard(mutex_);
    // Counted before the line is written: the picture is already on disk, even if write_line
    // throws.
    if (end->best && !end->best->file.empty()) ++counts_.best_faces;
    write_line(tracks_, kTracksFileName, line);
    ++counts_.tracks;
  } else if (const auto* change = std::get_if<ZoneChanged>(&event)) {
    const std::string line = zone_change_json(*change).dump() + "\n";
    std::lock_guard<std::mutex> guard(mutex_);
    // The stream was opened only for a run with zones; otherwise the change is neither written nor
    // counted.
    if (!occupancy_.is_open()) return;
    write_line(occupancy_, kOccupancyFileName, line);
    ++counts_.zone_changes;
  }
}

EventFileCounts EventLog::counts() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return counts_;
}

}  // namespace framelens::app
