// The end of a run: every output it wrote, by name, so that the user knows where to look.
#ifndef FRAMELENS_APP_RUN_OUTPUTS_H
#define FRAMELENS_APP_RUN_OUTPUTS_H

#include <filesystem>
#include <string>
#include <vector>

#include "events/event_log.h"
#include "run/summary.h"

namespace framelens::app {

// What a run wrote besides the results and snapshots.
struct OtherOutputs {
  EventFileCounts events;
  bool zones = false;            // occupancy.jsonl was kept
  bool occupancy_chart = false;  // occupancy.png was written
  bool summary = false;          // summary.json was written
};

// Lines such as "  results.jsonl   41 lines" under the output folder's path, for the results,
// the snapshots, each camera's annotated video or images, the event files, and summary.json.
std::string format_outputs(const std::filesystem::path& out_dir,
                           const std::vector<CameraStats>& cameras, const OtherOutputs& other);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_RUN_OUTPUTS_H
