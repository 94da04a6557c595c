#include "support/test_camera.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace framelens::app::testing {

TestCamera::TestCamera(const std::string& name, const std::string& script,
                       const CameraSchedule& schedule, const std::vector<std::string>& own_args) {
  std::vector<std::string> args = {script,
                                   "--frames",
                                   schedule.frames.string(),
                                   "--per-connection",
                                   std::to_string(schedule.per_connection),
                                   "--connections",
                                   std::to_string(schedule.connections),
                                   "--after",
                                   schedule.stall ? "stall" : "cut",
                                   "--stall",
                                   std::to_string(schedule.stall_seconds),
                                   "--down",
                                   std::to_string(schedule.down_seconds),
                                   "--lifetime",
                                   std::to_string(schedule.lifetime_seconds)};
  args.insert(args.end(), own_args.begin(), own_args.end());
  process_ = std::make_unique<framelens::testing::BackgroundProcess>(FRAMELENS_PYTHON, args);
  const std::string line = process_->first_line(std::chrono::seconds(20));
  if (std::sscanf(line.c_str(), "port %d", &port_) != 1 || port_ <= 0) {
    process_.reset();
    throw std::runtime_error("the " + name + " test server did not start: " + line);
  }
}

TestCamera::~TestCamera() = default;

}  // namespace framelens::app::testing
