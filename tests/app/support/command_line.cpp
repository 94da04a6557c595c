#include "support/command_line.h"

#include <stdexcept>

namespace framelens::app::testing {

ParsedCommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "framelens");
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

const CameraSpec& camera(const Options& options, int id) {
  for (const CameraSpec& c : options.cameras) {
    if (c.id == id) return c;
  }
  throw std::runtime_error("no camera " + std::to_string(id));
}

}  // namespace framelens::app::testing
