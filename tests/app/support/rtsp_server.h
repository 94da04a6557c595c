// A local RTSP camera (support/rtsp_server.py, on GStreamer's RTSP server) that drops or
// freezes, run for the length of a test.
#ifndef FRAMELENS_TESTS_APP_SUPPORT_RTSP_SERVER_H
#define FRAMELENS_TESTS_APP_SUPPORT_RTSP_SERVER_H

#include <string>

#include "support/test_camera.h"

namespace framelens::app::testing {

// The frames' sides are multiples of 8 (RTP/JPEG carries no other sizes).
struct RtspServerSettings : CameraSchedule {
  int fps = 30;
  std::string user;  // with a user, the server asks for it and the password
  std::string password;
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
  RtspServerSettings settings_;
  TestCamera camera_;
};

}  // namespace framelens::app::testing

#endif  // FRAMELENS_TESTS_APP_SUPPORT_RTSP_SERVER_H
