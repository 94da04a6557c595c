// A local RTSP camera (support/rtsp_server.py, on GStreamer's RTSP server) that drops or
// freezes, run for the length of a test.
#ifndef FRAMELENS_TESTS_APP_SUPPORT_RTSP_SERVER_H
#define FRAMELENS_TESTS_APP_SUPPORT_RTSP_SERVER_H

#include <filesystem>
#include <memory>
#include <string>

#include "testkit/platform.h"

namespace framelens::app::testing {

struct RtspServerSettings {
  std::filesystem::path frames;  // folder of .jpg files (sides multiples of 8), in name order
  int per_connection = 24;       // frames each connection gets (FFmpeg needs about 21 to open)
  int connections = 1;           // then the port stays closed
  bool stall = false;            // each connection freezes before it is cut...
  double stall_seconds = 5.0;    // ...for this long
  double down_seconds = 0.5;     // nobody answers between two connections
  int fps = 30;
  std::string user;  // with a user, the server asks for it and the password
  std::string password;
  double lifetime_seconds = 60;  // the server ends by itself after this
};

class RtspServer {
 public:
  // Starts the server on 127.0.0.1 and waits until it listens. Throws when it does not start.
  explicit RtspServer(const RtspServerSettings& settings);
  ~RtspServer();
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  // rtsp://127.0.0.1:PORT/stream, with the credentials in it when the server asks for them.
  std::string url() const;
  // The same as the program shows it: credentials as ***.
  std::string shown_url() const;

 private:
  std::unique_ptr<framelens::testing::BackgroundProcess> process_;
  RtspServerSettings settings_;
  int port_ = 0;
};

}  // namespace framelens::app::testing

#endif  // FRAMELENS_TESTS_APP_SUPPORT_RTSP_SERVER_H
