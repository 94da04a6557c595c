// Warnings about a run that would puzzle its user, given before the first frame.
#ifndef FRAMELENS_APP_RUN_WARNINGS_H
#define FRAMELENS_APP_RUN_WARNINGS_H

#include <optional>
#include <string>

#include "cli/options.h"

namespace framelens::app {

// A tracker reports nothing on a camera's first frame, so tracking a camera that analyses a
// single frame (an image, a one-frame video, --max-frames 1) gives no result at all.
// expected_frames: -1 when not known.
std::optional<std::string> tracking_warning(const CameraSpec& camera, long long expected_frames);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_RUN_WARNINGS_H
