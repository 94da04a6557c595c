/*
 * Declares the MQTT options for CLI11 and examines them after parsing. The order matters:
 * add_mqtt_options comes before the parse, check_mqtt_options and note_mqtt_password_file after
 * it, and password_file_warning last, since it reads the path that the note stored.
 */
#include "mqtt/mqtt_options.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <CLI/CLI.hpp>

#include "mqtt/mqtt_url.h"

namespace framelens::app {

// CLI11 writes through references to the fields of options, so that object must outlive the parse.
void add_mqtt_options(CLI::App& app, MqttOptions& options) {
  const char* group = "MQTT";
  app.add_option("--mqtt", options.url,
                 "Publish events to the broker at mqtt://HOST[:PORT] on framelens/<camera>/...")
      ->option_text("URL")
      ->group(group);
  app.add_option("--mqtt-user", options.user, "Broker user name (or FRAMELENS_MQTT_USER)")
      ->envname("FRAMELENS_MQTT_USER")
      ->option_text("NAME")
      ->group(group);
  app.add_option("--mqtt-password", options.password,
                 "Broker password: in FRAMELENS_MQTT_PASSWORD or a config file, never on the "
                 "command line")
      ->envname("FRAMELENS_MQTT_PASSWORD")
      ->option_text("(environment)")
      ->group(group);
  app.add_option("--mqtt-queue", options.queue,
                 "Events kept while the broker is unreachable; when full the oldest is dropped")
      ->option_text("N (1000)")
      ->check(CLI::Range(1, 1000000))
      ->group(group);
}

std::optional<std::string> check_mqtt_options(const MqttOptions& options, int argc,
                                              const char* const* argv) {
  // The raw arguments are searched because the parsed value no longer shows where it came from.
  // Both "--mqtt-password X" and "--mqtt-password=X" are caught, even when no broker URL is given.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i] == nullptr ? std::string_view() : argv[i];
    if (arg == "--mqtt-password" || arg.rfind("--mqtt-password=", 0) == 0) {
      return std::string(
          "--mqtt-password: give the password in FRAMELENS_MQTT_PASSWORD (or a config file), "
          "not on the command line, where other users can read it");
    }
  }
#if !defined(FRAMELENS_HAVE_MQTT)
  if (options.enabled()) {
    return std::string("--mqtt: this framelens was built without MQTT (FRAMELENS_APP_MQTT=OFF)");
  }
#endif
  if (options.enabled()) {
    std::string problem;
    // The parse serves only to get the problem text here; the resulting address is discarded.
    if (!parse_mqtt_url(options.url, &problem)) return "--mqtt: " + problem;
  }
  return std::nullopt;
}

// Finds the source by elimination: a password that is neither empty nor equal to the environment's
// is put down to the config file.
void note_mqtt_password_file(CLI::App& app, MqttOptions& options) {
  const char* from_env = std::getenv("FRAMELENS_MQTT_PASSWORD");
  if (options.password.empty() || (from_env != nullptr && options.password == from_env)) return;
  const CLI::Option* config = app.get_config_ptr();
  if (config != nullptr && config->count() > 0) options.password_file = config->as<std::string>();
}

std::optional<std::string> password_file_warning(const MqttOptions& options) {
#if defined(_WIN32)
  (void)options;
  return std::nullopt;
#else
  namespace fs = std::filesystem;
  if (options.password_file.empty()) return std::nullopt;
  std::error_code error;
  // The error_code overload does not throw, and a file that cannot be examined gives no warning.
  // Mode 0640 has the group read bit and warns; 0600 does not.
  const fs::perms perms = fs::status(options.password_file, error).permissions();
  if (error || (perms & (fs::perms::group_read | fs::perms::others_read)) == fs::perms::none) {
    return std::nullopt;
  }
  return "MQTT: " + options.password_file +
         " holds the broker password and other users can read it (chmod 600 it)";
#endif
}

}  // namespace framelens::app
