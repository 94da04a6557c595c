// The event files of the output folder: tracks.jsonl (one line per ended track),
// occupancy.jsonl (one line per zone state change) and best/ (one picture per face track).
#ifndef FRAMELENS_APP_EVENT_LOG_H
#define FRAMELENS_APP_EVENT_LOG_H

#include <filesystem>
#include <fstream>
#include <mutex>

#include "events/events.h"

namespace framelens::app {

inline constexpr const char kTracksFileName[] = "tracks.jsonl";
inline constexpr const char kOccupancyFileName[] = "occupancy.jsonl";

// What the event files received: tracks.jsonl lines, best/ pictures, occupancy.jsonl lines.
struct EventFileCounts {
  long long tracks = 0;
  long long best_faces = 0;
  long long zone_changes = 0;
};

class EventLog : public EventSink {
 public:
  // Starts tracks.jsonl afresh, and occupancy.jsonl when there are zones; creates best/. Throws
  // SetupError when they cannot be made.
  EventLog(const std::filesystem::path& out_dir, bool with_zones);

  // Each line is written whole and flushed; throws std::runtime_error when a file cannot be
  // written.
  void publish(const Event& event) override;

  EventFileCounts counts() const;

 private:
  void write_line(std::ofstream& file, const char* name, const std::string& line);

  std::filesystem::path out_dir_;
  mutable std::mutex mutex_;
  EventFileCounts counts_;
  std::ofstream tracks_;
  std::ofstream occupancy_;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_EVENT_LOG_H
