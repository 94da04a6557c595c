// A local MJPEG-over-HTTP camera that drops its viewers (support/mjpeg_server.py), run for the
// length of a test.
#ifndef FRAMELENS_TESTS_APP_SUPPORT_MJPEG_SERVER_H
#define FRAMELENS_TESTS_APP_SUPPORT_MJPEG_SERVER_H

#include <filesystem>
#include <string>

#include <memory>

#include "testkit/platform.h"

namespace framelens::app::testing {

struct MjpegServerSettings {
  std::filesystem::path frames;  // folder of .jpg files, served in name order
  int per_connection = 10;       // frames each connection gets before it is cut
  int connections = 1;           // then the port stays closed
  double down_seconds = 0.5;     // not listening between two connections
  double lifetime_seconds = 60;  // the server ends by itself after this
  bool stall = false;            // each connection freezes before it is cut...
  double stall_seconds = 5.0;    // ...for this long
};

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
  std::unique_ptr<framelens::testing::BackgroundProcess> process_;
  int port_ = 0;
};

}  // namespace framelens::app::testing

#endif  // FRAMELENS_TESTS_APP_SUPPORT_MJPEG_SERVER_H
