#include "cli/config_file.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#ifdef _WIN32
#include <filesystem>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "cli/camera_sections.h"

namespace framelens::app {

const char kConfigExample[] = R"(# framelens.toml: run with  framelens --config framelens.toml
models = "/opt/framelens/models"
out = "/var/lib/framelens/run"
camera = ["1=rtsp://lobby.local/stream", "2=rtsp://gate.local/stream", "3=/data/lot.mp4"]
objects = true                 # every camera
track = [1, 2]                 # only these cameras
faces = [1]
track-faces = [1]
min-face = ["1:60,70"]         # ID:W,H for one camera, W,H for all
parking = [3]
every = 2
conf = 0.4                     # objects at 40 % or more
reconnect-max = 30
annotate = true)";

const char kNamedCamerasExample[] =
    R"(# framelens.toml with named cameras, each with its own settings
models = "/opt/framelens/models"
out = "/var/lib/framelens/run"
mqtt = "mqtt://broker.local"
mqtt-discovery = "homeassistant"

[cameras.lobby]
id = 1
source = "rtsp://lobby.local/stream"
track = true
classes = ["person"]
zones = "/etc/framelens/lobby-zones.json"
object-snapshots = ["person"]
conf = 0.4

[cameras.gate]
id = 2
source = "rtsp://gate.local/stream"
track = true
classes = ["person", "car", "bicycle"])";

namespace {

constexpr const char kUnknownKeyPrefix[] = "INI was not able to parse ";

// Flags given a list in the file (track = [1, 2]) get it as one comma-separated value, which
// the flags' own delimiter splits again; CLI11 takes a single value for a flag otherwise.
// Sections, and lists for options of one value, are refused by name: CLI11 would report the one
// as an unknown key "section.++" and quietly keep one value of the other.
class ConfigFormat final : public CLI::ConfigTOML {
 public:
  explicit ConfigFormat(const CLI::App& app) : app_(app) {}

  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    std::vector<CLI::ConfigItem> read = fold_camera_sections(CLI::ConfigTOML::from_config(input));
    for (const CLI::ConfigItem& item : read) {
      if (!item.parents.empty()) {
        throw CLI::ConfigError("--config: the file has a section [" + item.parents.front() +
                               "], but its keys go at the top of the file, without sections "
                               "(e.g. max-frames = 100), except a named camera's, which go "
                               "under [cameras.NAME]");
      }
      // Flags (no value on the command line) take lists: track = [1, 2].
      if (item.inputs.size() <= 1) continue;
      const CLI::Option* option = app_.get_option_no_throw("--" + item.name);
      if (option != nullptr && option->get_expected_min() > 0 &&
          option->get_items_expected_max() <= 1) {
        throw CLI::ConfigError("--config: " + item.name + " takes one value, but the file gives " +
                               std::to_string(item.inputs.size()) + " (" + item.name + " = [" +
                               joined(item.inputs) + "])");
      }
    }
    return read;
  }

  std::string to_flag(const CLI::ConfigItem& item) const override {
    if (item.inputs.size() <= 1) return CLI::ConfigTOML::to_flag(item);
    std::string joined;
    for (const std::string& input : item.inputs) joined += (joined.empty() ? "" : ",") + input;
    return joined;
  }

 private:
  static std::string joined(const std::vector<std::string>& inputs) {
    std::string text;
    for (const std::string& input : inputs) text += (text.empty() ? "" : ", ") + input;
    return text;
  }

  const CLI::App& app_;
};

// Why the file at path cannot be a config file, or nothing when it can: it must be a regular
// file of at most kMostConfigBytes. It is opened without blocking, so that a FIFO or a device
// is refused at once instead of hanging (or, for /dev/zero, filling memory) as a read would.
std::optional<std::string> config_file_problem(const std::string& path) {
  const std::string most = std::to_string(kMostConfigBytes / 1024) + " KiB";
#ifdef _WIN32
  std::error_code error;
  const auto status = std::filesystem::status(std::filesystem::u8path(path), error);
  if (error || !std::filesystem::exists(status)) return "cannot open " + path;
  if (!std::filesystem::is_regular_file(status)) return path + " is not a regular file";
  const auto size = std::filesystem::file_size(std::filesystem::u8path(path), error);
  if (error) return "cannot read " + path;
  if (size > kMostConfigBytes) return path + " has more than " + most + "; a config file is small";
  return std::nullopt;
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  struct stat info {};
  std::optional<std::string> problem;
  if (::fstat(fd, &info) != 0) {
    problem = "cannot read " + path + ": " + std::strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    problem = path + " is a directory";
  } else if (!S_ISREG(info.st_mode)) {
    problem = path + " is not a regular file (a FIFO, socket or device)";
  } else if (static_cast<std::uint64_t>(info.st_size) > kMostConfigBytes) {
    problem = path + " has more than " + most + "; a config file is small";
  }
  ::close(fd);
  return problem;
#endif
}

}  // namespace

void add_config_option(CLI::App& app) {
  // CLI11 checks the option's value before it reads the file.
  const CLI::Validator small_regular_file(
      [](std::string& path) { return config_file_problem(path).value_or(std::string()); }, "FILE");
  app.set_config("--config", "",
                 "Read options from a TOML or INI file (keys: the long option names, see "
                 "below); options on the command line override the file's")
      ->type_name("FILE")
      ->check(small_regular_file)
      ->group("Config file");
  app.config_formatter(std::make_shared<ConfigFormat>(app));
  app.allow_config_extras(CLI::config_extras_mode::error);
}

std::string describe_parse_error(const CLI::Error& error) {
  const std::string text = error.what();
  if (dynamic_cast<const CLI::ConfigError*>(&error) != nullptr &&
      text.rfind(kUnknownKeyPrefix, 0) == 0) {
    return "--config: unknown key \"" + text.substr(sizeof kUnknownKeyPrefix - 1) +
           "\" (keys are the long option names without their dashes, e.g. max-frames = 100)";
  }
  return text;
}

}  // namespace framelens::app
