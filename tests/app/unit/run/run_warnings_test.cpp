// Warnings given before the first frame: tracking a camera that analyses one frame only.
#include <string>

#include <gtest/gtest.h>

#include "run/run_warnings.h"

namespace framelens::app {
namespace {

TEST(TrackingWarning, OnlyWhenATrackedCameraAnalysesOneFrame) {
  struct Case {
    bool track;
    bool track_faces;
    long long expected_frames;
    const char* names;  // the flags the warning names; nullptr: no warning
  };
  const Case cases[] = {
      {true, false, 1, "--track "},
      {false, true, 1, "--track-faces "},
      {true, true, 1, "--track and --track-faces "},
      {false, false, 1, nullptr},  // nothing tracked
      {true, true, 2, nullptr},    // the second frame reports tracks
      {true, false, -1, nullptr},  // a stream: length not known
      {true, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    CameraSpec camera;
    camera.id = 4;
    camera.analyses.objects = c.track;
    camera.analyses.track = c.track;
    camera.analyses.faces = c.track_faces;
    camera.analyses.track_faces = c.track_faces;
    const auto warning = tracking_warning(camera, c.expected_frames);
    SCOPED_TRACE(std::to_string(c.track) + std::to_string(c.track_faces) + " " +
                 std::to_string(c.expected_frames));
    ASSERT_EQ(warning.has_value(), c.names != nullptr);
    if (!warning) continue;
    EXPECT_NE(warning->find("camera 4 analyses a single frame"), std::string::npos) << *warning;
    EXPECT_NE(warning->find(std::string("but ") + c.names), std::string::npos) << *warning;
    EXPECT_NE(warning->find("nothing on the first frame"), std::string::npos);
  }
}

}  // namespace
}  // namespace framelens::app
