#include "support/rtsp_server.h"

#include <string>
#include <vector>

namespace framelens::app::testing {
namespace {

std::vector<std::string> rtsp_arguments(const RtspServerSettings& settings) {
  std::vector<std::string> args = {"--fps", std::to_string(settings.fps)};
  if (!settings.user.empty()) {
    args.insert(args.end(), {"--user", settings.user, "--password", settings.password});
  }
  return args;
}

}  // namespace

RtspServer::RtspServer(const RtspServerSettings& settings)
    : settings_(settings),
      camera_("RTSP", RTSP_SERVER_SCRIPT, settings, rtsp_arguments(settings)) {}

RtspServer::~RtspServer() = default;

std::string RtspServer::url() const {
  const std::string credentials =
      settings_.user.empty() ? "" : settings_.user + ":" + settings_.password + "@";
  return "rtsp://" + credentials + "127.0.0.1:" + std::to_string(camera_.port()) + "/stream";
}

std::string RtspServer::shown_url() const {
  return "rtsp://" + std::string(settings_.user.empty() ? "" : "***@") +
         "127.0.0.1:" + std::to_string(camera_.port()) + "/stream";
}

}  // namespace framelens::app::testing
