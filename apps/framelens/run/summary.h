// Counting what a run found and how long the library took, and the table printed at the end.
#ifndef FRAMELENS_APP_SUMMARY_H
#define FRAMELENS_APP_SUMMARY_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/statistics.h"
#include "frames/frame_result.h"

namespace framelens::app {

// Durations of library calls in milliseconds, by entry point name.
class CallTimes {
 public:
  void add(const std::string& entry_point, double milliseconds);
  void merge(const CallTimes& other);
  const std::map<std::string, std::vector<double>>& by_entry_point() const { return times_; }

 private:
  std::map<std::string, std::vector<double>> times_;
};

struct CameraStats {
  int camera = 0;
  std::string source;
  long long frames_read = 0;  // frames taken from the source (analysed or not)
  long long frames_analysed = 0;
  long long frames_dropped = 0;  // passed over to keep real time
  long long objects = 0;
  long long faces = 0;
  long long vehicles = 0;
  // Distinct tracks seen: objects by class and unpacked track id, faces by track id.
  std::set<std::pair<std::uint32_t, std::uint32_t>> object_tracks;
  std::set<int> face_tracks;
  CallTimes times;
  std::vector<std::string> errors;
  bool live = false;  // a stream or device, which reconnects when lost
  long long losses = 0;
  double lost_seconds = 0.0;
  bool gave_up = false;     // lost for good after --max-reconnects attempts
  long long snapshots = 0;  // face snapshots written to snapshots/
  std::string annotated;    // the annotated video or folder, relative to the output folder
  long long annotated_images = 0;

  // Counts one frame's results.
  void add(const FrameResult& result);
};

// The table of counts per camera (and their total) and of call times per entry point.
std::string format_summary(const std::vector<CameraStats>& cameras, const CallTimes& setup_times);

nlohmann::json summary_json(const std::vector<CameraStats>& cameras, const CallTimes& setup_times);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_SUMMARY_H
