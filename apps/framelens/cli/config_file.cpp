#include "cli/config_file.h"

#include <memory>
#include <vector>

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
conf = 40
reconnect-max = 30
annotate = true)";

namespace {

constexpr const char kUnknownKeyPrefix[] = "INI was not able to parse ";

// Flags given a list in the file (track = [1, 2]) get it as one comma-separated value, which
// the flags' own delimiter splits again; CLI11 takes a single value for a flag otherwise.
class ConfigFormat final : public CLI::ConfigTOML {
 public:
  std::string to_flag(const CLI::ConfigItem& item) const override {
    if (item.inputs.size() <= 1) return CLI::ConfigTOML::to_flag(item);
    std::string joined;
    for (const std::string& input : item.inputs) joined += (joined.empty() ? "" : ",") + input;
    return joined;
  }
};

}  // namespace

void add_config_option(CLI::App& app) {
  app.set_config("--config", "",
                 "Read options from a TOML or INI file (keys: the long option names, see "
                 "below); options on the command line override the file's")
      ->type_name("FILE")
      ->group("Config file");
  app.config_formatter(std::make_shared<ConfigFormat>());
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
