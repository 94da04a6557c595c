#include "support/mjpeg_server.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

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

MjpegServer::MjpegServer(const MjpegServerSettings& settings) {
  const std::vector<std::string> args = {MJPEG_SERVER_SCRIPT,
                                         "--frames",
                                         settings.frames.string(),
                                         "--per-connection",
                                         std::to_string(settings.per_connection),
                                         "--connections",
                                         std::to_string(settings.connections),
                                         "--down",
                                         std::to_string(settings.down_seconds),
                                         "--lifetime",
                                         std::to_string(settings.lifetime_seconds),
                                         "--after",
                                         settings.stall ? "stall" : "cut",
                                         "--stall",
                                         std::to_string(settings.stall_seconds)};
  process_ = std::make_unique<framelens::testing::BackgroundProcess>(FRAMELENS_PYTHON, args);
  // The first line is "port N" once the server listens.
  const std::string line = process_->first_line(std::chrono::seconds(20));
  if (std::sscanf(line.c_str(), "port %d", &port_) != 1 || port_ <= 0) {
    process_.reset();
    throw std::runtime_error("the MJPEG test server did not start: " + line);
  }
}

MjpegServer::~MjpegServer() = default;

std::string MjpegServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/video.mjpg";
}

}  // namespace framelens::app::testing
