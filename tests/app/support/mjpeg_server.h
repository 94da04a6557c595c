// A local MJPEG-over-HTTP camera that drops its viewers (support/mjpeg_server.py), run for the
// length of a test.
#ifndef FRAMELENS_TESTS_APP_SUPPORT_MJPEG_SERVER_H
#define FRAMELENS_TESTS_APP_SUPPORT_MJPEG_SERVER_H

#include <string>

#include "support/test_camera.h"

namespace framelens::app::testing {

using MjpegServerSettings = CameraSchedule;

class MjpegServer {
 public:
  // Starts the server on 127.0.0.1 and waits until it listens. Throws when it does not start.
  explicit MjpegServer(const MjpegServerSettings& settings);
  ~MjpegServer();
  MjpegServer(const MjpegServer&) = delete;
  MjpegServer& operator=(const MjpegServer&) = delete;

  std::string url() const;

  // Why the server cannot serve this build's tests, or empty when it can.
  static std::string unavailable_reason();

 private:
  TestCamera camera_;
};

}  // namespace framelens::app::testing

#endif  // FRAMELENS_TESTS_APP_SUPPORT_MJPEG_SERVER_H
