#include "support/mjpeg_server.h"

#include <string>

namespace framelens::app::testing {

std::string MjpegServer::unavailable_reason() {
#if defined(_WIN32)
  // A Windows build run by Wine is given the build machine's Python (a Unix path), which reads
  // the Windows paths the tests hand it as names it has not got.
  if (FRAMELENS_PYTHON[0] == '/') {
    return "the MJPEG test server is the build machine's Python under Wine, which cannot open "
           "the Windows paths of the frames";
  }
#endif
  return {};
}

MjpegServer::MjpegServer(const MjpegServerSettings& settings)
    : camera_("MJPEG", MJPEG_SERVER_SCRIPT, settings, {}) {}

MjpegServer::~MjpegServer() = default;

std::string MjpegServer::url() const {
  return "http://127.0.0.1:" + std::to_string(camera_.port()) + "/video.mjpg";
}

}  // namespace framelens::app::testing
