#include "support/rtsp_server.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace framelens::app::testing {

RtspServer::RtspServer(const RtspServerSettings& settings) : settings_(settings) {
  std::vector<std::string> args = {RTSP_SERVER_SCRIPT,
                                   "--frames",
                                   settings.frames.string(),
                                   "--per-connection",
                                   std::to_string(settings.per_connection),
                                   "--connections",
                                   std::to_string(settings.connections),
                                   "--after",
                                   settings.stall ? "stall" : "cut",
                                   "--stall",
                                   std::to_string(settings.stall_seconds),
                                   "--down",
                                   std::to_string(settings.down_seconds),
                                   "--fps",
                                   std::to_string(settings.fps),
                                   "--lifetime",
                                   std::to_string(settings.lifetime_seconds)};
  if (!settings.user.empty()) {
    args.insert(args.end(), {"--user", settings.user, "--password", settings.password});
  }
  process_ = std::make_unique<framelens::testing::BackgroundProcess>(FRAMELENS_PYTHON, args);
  // The first line is "port N" once the server listens.
  const std::string line = process_->first_line(std::chrono::seconds(20));
  if (std::sscanf(line.c_str(), "port %d", &port_) != 1 || port_ <= 0) {
    process_.reset();
    throw std::runtime_error("the RTSP test server did not start: " + line);
  }
}

RtspServer::~RtspServer() = default;

std::string RtspServer::url() const {
  const std::string credentials =
      settings_.user.empty() ? "" : settings_.user + ":" + settings_.password + "@";
  return "rtsp://" + credentials + "127.0.0.1:" + std::to_string(port_) + "/stream";
}

std::string RtspServer::shown_url() const {
  return "rtsp://" + std::string(settings_.user.empty() ? "" : "***@") +
         "127.0.0.1:" + std::to_string(port_) + "/stream";
}

}  // namespace framelens::app::testing
