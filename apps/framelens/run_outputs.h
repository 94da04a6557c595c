// The end of a run: every output it wrote, by name, so that the user knows where to look.
#ifndef FRAMELENS_APP_RUN_OUTPUTS_H
#define FRAMELENS_APP_RUN_OUTPUTS_H

#include <filesystem>
#include <string>
#include <vector>

#include "summary.h"

namespace framelens::app {

// Lines such as "  results.jsonl   41 lines" under the output folder's path, for the results,
// the snapshots, each camera's annotated video or images, and summary.json when it was written.
std::string format_outputs(const std::filesystem::path& out_dir,
                           const std::vector<CameraStats>& cameras, bool summary_written);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_RUN_OUTPUTS_H
