/*
 * Gathers counts and call times per camera while frames are analysed, then renders them as text
 * tables and as JSON. CameraStats::add() takes in one frame result at a time; at the end
 * all_times() joins the cameras' call times with those of the setup, and both renderings take
 * their medians and 95th percentiles from that. Raw samples are kept all the way, because
 * percentiles of separate cameras can't be combined afterwards.
 */
#include "run/summary.h"

#include <cstdio>

namespace framelens::app {

void CallTimes::add(const std::string& entry_point, double milliseconds) {
  // The first call for a name creates its list. Each sample is kept, so memory grows by one number
  // per call.
  times_[entry_point].push_back(milliseconds);
}

void CallTimes::merge(const CallTimes& other) {
  for (const auto& [name, values] : other.times_) {
    auto& mine = times_[name];
    mine.insert(mine.end(), values.begin(), values.end());
  }
}

// An analysis that did not run leaves its list unset and adds nothing. The object, face and
// vehicle totals count detections per frame, so one car seen in ten frames adds ten to vehicles.
void CameraStats::add(const FrameResult& result) {
  ++frames_analysed;
  if (result.objects) {
    objects += static_cast<long long>(result.objects->size());
    for (const ObjectResult& object : *result.objects) {
      // Track ids are stored together with the class id, and objects without a track are left out.
      if (object.track) object_tracks.emplace(object.class_id, *object.track);
    }
  }
  if (result.faces) {
    faces += static_cast<long long>(result.faces->size());
    for (const FaceResult& face : *result.faces) {
      // Track id 0 marks a face without a track and must not be counted as one.
      if (face.track_id != 0) face_tracks.insert(face.track_id);
      if (!face.snapshot_file.empty()) ++snapshots;
    }
  }
  if (result.vehicles) vehicles += static_cast<long long>(result.vehicles->size());
  for (const auto& [entry_point, milliseconds] : result.times_ms) {
    times.add(entry_point, milliseconds);
  }
}

namespace {

// Sets which entry points the text table shows and in what order. A name missing here is left out
// of the table, though the JSON still lists it.
constexpr const char* kEntryPoints[] = {"initialize", "initcam",     "updatecam",
                                        "detect",     "detect_face", "detect_parking_lot"};

// Keeps the end of the text, where a path has its file name: "videos/lobby.mp4" at width 10
// becomes "...bby.mp4". At width 3 or less there is no room for dots and a character, so the bare
// end is returned.
std::string shorten(const std::string& text, std::size_t width) {
  if (text.size() <= width) return text;
  if (width <= 3) return text.substr(text.size() - width);
  return "..." + text.substr(text.size() - (width - 3));
}

// One line of the table, formatted with printf conversions.
template <typename... Arguments>
std::string row(const char* format, Arguments... arguments) {
  char line[512];
  // The arguments go to a C variadic function: strings must be passed as c_str(), and each type
  // must match its conversion in the format.
  std::snprintf(line, sizeof line, format, arguments...);
  return line;
}

}  // namespace

CallTimes all_times(const std::vector<CameraStats>& cameras, const CallTimes& setup_times) {
  // Works on a copy, so the setup times stay as they were and both renderings can call this with
  // the same input.
  CallTimes times = setup_times;
  for (const CameraStats& camera : cameras) times.merge(camera.times);
  return times;
}

std::string source_with_name(const std::string& source, const std::string& name,
                             std::size_t width) {
  if (name.empty()) return shorten(source, width);
  const std::string suffix = " (" + name + ")";
  // Too narrow for the name and a few of the source's characters: the whole text shortened.
  if (width < suffix.size() + 4) return shorten(source + suffix, width);
  return shorten(source, width - suffix.size()) + suffix;
}

std::string format_summary(const std::vector<CameraStats>& cameras, const CallTimes& setup_times) {
  std::string text = "\nframelens summary\n";
  // The same widths appear in the camera rows and the total row, and 28 is also the width given to
  // source_with_name(); change them together.
  const char* counts = "%7s  %-28s %8s %9s %8s %8s %7s %9s %14s %12s\n";
  text += row(counts, "camera", "source", "read", "analysed", "dropped", "objects", "faces",
              "vehicles", "object tracks", "face tracks");
  CameraStats total;
  for (const CameraStats& c : cameras) {
    text += row("%7d  %-28s %8lld %9lld %8lld %8lld %7lld %9lld %14zu %12zu\n", c.camera,
                source_with_name(c.source, c.name, 28).c_str(), c.frames_read, c.frames_analysed,
                c.frames_dropped, c.objects, c.faces, c.vehicles, c.object_tracks.size(),
                c.face_tracks.size());
    total.frames_read += c.frames_read;
    total.frames_analysed += c.frames_analysed;
    total.frames_dropped += c.frames_dropped;
    total.objects += c.objects;
    total.faces += c.faces;
    total.vehicles += c.vehicles;
  }
  // With a single camera the total would only repeat its row.
  if (cameras.size() > 1) {
    // The track counts are summed separately because total gets only the plain counters; its own
    // track sets stay empty.
    std::size_t object_tracks = 0;
    std::size_t face_tracks = 0;
    for (const CameraStats& c : cameras) {
      object_tracks += c.object_tracks.size();  // cameras never share track ids
      face_tracks += c.face_tracks.size();
    }
    text += row("%7s  %-28s %8lld %9lld %8lld %8lld %7lld %9lld %14zu %12zu\n", "total", "",
                total.frames_read, total.frames_analysed, total.frames_dropped, total.objects,
                total.faces, total.vehicles, object_tracks, face_tracks);
  }

  // The table of losses appears only if at least one camera is live, and then lists just the live
  // ones.
  bool any_live = false;
  for (const CameraStats& c : cameras) any_live = any_live || c.live;
  if (any_live) {
    text += "\n";
    text += row("%7s  %-28s %8s %10s  %s\n", "camera", "live source", "losses", "lost s", "end");
    for (const CameraStats& c : cameras) {
      if (!c.live) continue;
      // The last column says "connected" for a live camera that did not give up, even if it had
      // losses.
      text += row("%7d  %-28s %8lld %10.2f  %s\n", c.camera,
                  source_with_name(c.source, c.name, 28).c_str(), c.losses, c.lost_seconds,
                  c.gave_up ? "gave up" : "connected");
    }
  }

  text += "\n";
  text += row("%-20s %8s %10s %10s\n", "entry point", "calls", "median ms", "p95 ms");
  const CallTimes times = all_times(cameras, setup_times);
  for (const char* name : kEntryPoints) {
    const auto found = times.by_entry_point().find(name);
    // An entry point that was never called gets no row, which also keeps empty lists away from
    // median() and percentile().
    if (found == times.by_entry_point().end() || found->second.empty()) continue;
    text += row("%-20s %8zu %10.2f %10.2f\n", name, found->second.size(), median(found->second),
                percentile(found->second, 95.0));
  }
  return text;
}

// Unlike the table, this gives the source in full, adds each camera's errors and has no total.
nlohmann::json summary_json(const std::vector<CameraStats>& cameras, const CallTimes& setup_times) {
  nlohmann::json out;
  // Created as an array up front, so a run without cameras gives [] and not a missing key.
  out["cameras"] = nlohmann::json::array();
  for (const CameraStats& c : cameras) {
    out["cameras"].push_back({{"camera", c.camera},
                              {"source", c.source},
                              {"frames_read", c.frames_read},
                              {"frames_analysed", c.frames_analysed},
                              {"frames_dropped", c.frames_dropped},
                              {"objects", c.objects},
                              {"faces", c.faces},
                              {"vehicles", c.vehicles},
                              {"object_tracks", c.object_tracks.size()},
                              {"face_tracks", c.face_tracks.size()},
                              {"live", c.live},
                              {"losses", c.losses},
                              {"lost_seconds", c.lost_seconds},
                              {"gave_up", c.gave_up},
                              {"errors", c.errors}});
  }
  // Starts as an object so that a run without any timed call gives {} and not null.
  nlohmann::json times = nlohmann::json::object();
  // Held in a variable because the loop walks the map inside it; a temporary could be gone before
  // the first step.
  const CallTimes all = all_times(cameras, setup_times);
  for (const auto& [name, values] : all.by_entry_point()) {
    times[name] = {{"calls", values.size()},
                   {"median_ms", median(values)},
                   {"p95_ms", percentile(values, 95.0)}};
  }
  out["entry_points"] = std::move(times);
  return out;
}

}  // namespace framelens::app
