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
  std::string name;  // the camera's name, when it has one: the tables show it after the source

  // Counts one frame's results.
  void add(const FrameResult& result);
};

// The setup calls' times with every camera's, for the table's total row.
CallTimes all_times(const std::vector<CameraStats>& cameras, const CallTimes& setup_times);

// The source and, for a named camera, " (name)" after it, in at most width characters: the
// source is shortened from the front so that the name stays whole while it fits.
std::string source_with_name(const std::string& source, const std::string& name, std::size_t width);

// The table of counts per camera (and their total) and of call times per entry point.
std::string format_summary(const std::vector<CameraStats>& cameras, const CallTimes& setup_times);

// The same table fitted to a terminal `columns` wide (0: no limit, the table above): the
// source column narrows first; below 100 columns the headers are abbreviated; below 60, or
// where even that does not fit, each camera gets a block of "name value" lines.
std::string format_summary(const std::vector<CameraStats>& cameras, const CallTimes& setup_times,
                           std::size_t columns);

nlohmann::json summary_json(const std::vector<CameraStats>& cameras, const CallTimes& setup_times);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_SUMMARY_H
