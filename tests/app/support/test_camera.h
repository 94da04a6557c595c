// What the two local test cameras (support/mjpeg_server.py and rtsp_server.py, both on
// support/test_camera.py) have in common: the frames they serve connection by connection, and
// their start on 127.0.0.1 on a free port, ending by themselves after their lifetime.
#ifndef FRAMELENS_TESTS_APP_SUPPORT_TEST_CAMERA_H
#define FRAMELENS_TESTS_APP_SUPPORT_TEST_CAMERA_H

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testkit/platform.h"

namespace framelens::app::testing {

struct CameraSchedule {
  std::filesystem::path frames;  // folder of .jpg files, served in name order
  int per_connection = 24;       // frames each connection gets (FFmpeg needs about 21 to open
                                 // an RTSP stream)
  int connections = 1;           // then the port stays closed
  bool stall = false;            // each connection freezes before it is cut...
  double stall_seconds = 5.0;    // ...for this long
  double down_seconds = 0.5;     // nobody answers between two connections
  double lifetime_seconds = 60;  // the server ends by itself after this
};

// A test camera script run by the tests' Python with the schedule's arguments and its own.
class TestCamera {
 public:
  // Starts the script and waits until it prints "port N", which it does once it listens.
  // Throws, naming the camera, when it does not start.
  TestCamera(const std::string& name, const std::string& script, const CameraSchedule& schedule,
             const std::vector<std::string>& own_args);
  ~TestCamera();
  TestCamera(const TestCamera&) = delete;
  TestCamera& operator=(const TestCamera&) = delete;

  int port() const { return port_; }

 private:
  std::unique_ptr<framelens::testing::BackgroundProcess> process_;
  int port_ = 0;
};

}  // namespace framelens::app::testing

#endif  // FRAMELENS_TESTS_APP_SUPPORT_TEST_CAMERA_H
