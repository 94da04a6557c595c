/*
 * Builds the warning text for a camera that asks for tracking but will analyse just one frame, and
 * returns nothing for other cameras.
 */
#include "run/run_warnings.h"

namespace framelens::app {

std::optional<std::string> tracking_warning(const CameraSpec& camera, long long expected_frames) {
  const CameraAnalyses& a = camera.analyses;
  // Only exactly 1 warns; an unknown length (-1) stays silent.
  if (expected_frames != 1 || !(a.track || a.track_faces)) return std::nullopt;
  std::string flags = a.track && a.track_faces ? "--track and --track-faces"
                      : a.track                ? "--track"
                                               : "--track-faces";
  return "warning: camera " + std::to_string(camera.id) + " analyses a single frame, but " + flags +
         " reports nothing on the first frame of a camera: tracks start on the second frame, so "
         "expect no tracked results (leave tracking out for single images)";
}

}  // namespace framelens::app
