/*
 * Lists the outputs of a run as indented name and count lines, working from counters and flags
 * alone without looking into the folder. The results and tracks files are listed even at zero, the
 * face folders only when something was counted, and the occupancy files and summary when their
 * flags are set. Annotated output follows per camera.
 */
#include "run/run_outputs.h"

#include <cstdio>

#include "client/path_text.h"
#include "outputs/occupancy_report.h"
#include "outputs/results_writer.h"

namespace framelens::app {

namespace {

std::string entry(const std::string& name, const std::string& what) {
  char line[512];
  std::snprintf(line, sizeof line, "  %-20s %s\n", name.c_str(), what.c_str());
  return line;
}

// Only exactly 1 takes the singular, so 0 gives "0 lines".
std::string counted(long long count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string format_outputs(const std::filesystem::path& out_dir,
                           const std::vector<CameraStats>& cameras, const OtherOutputs& other) {
  long long lines = 0;
  long long snapshots = 0;
  for (const CameraStats& camera : cameras) {
    // The analysed frames stand for the lines of the results file: cameras with 41 and 20 frames
    // give "61 lines".
    lines += camera.frames_analysed;
    snapshots += camera.snapshots;
  }
  std::string text = "framelens: wrote to " + utf8_of(out_dir) + ":\n";
  text += entry(kResultsFileName, counted(lines, "line", "lines"));
  if (snapshots > 0) {
    text += entry(std::string(kSnapshotsDirName) + "/", counted(snapshots, "face", "faces"));
  }
  text += entry(kTracksFileName, counted(other.events.tracks, "track", "tracks"));
  if (other.events.best_faces > 0) {
    text +=
        entry(std::string(kBestDirName) + "/", counted(other.events.best_faces, "face", "faces"));
  }
  // Decided by the flag and not the count, so a file without a single change is still listed, with
  // "0 changes".
  if (other.zones) {
    text += entry(kOccupancyFileName, counted(other.events.zone_changes, "change", "changes"));
  }
  if (other.occupancy_chart) text += std::string("  ") + kOccupancyChartName + "\n";
  for (const CameraStats& camera : cameras) {
    if (camera.annotated.empty()) continue;
    const std::string what = "camera " + std::to_string(camera.camera);
    // A count of images is added only when there is one, as in "camera 1, 12 images"; otherwise
    // the camera alone is named.
    text += entry(camera.annotated,
                  camera.annotated_images > 0
                      ? what + ", " + counted(camera.annotated_images, "image", "images")
                      : what);
  }
  if (other.summary) text += "  summary.json\n";
  return text;
}

}  // namespace framelens::app
