// The command line of MQTT publishing: the broker, its credentials and the queue.
#ifndef FRAMELENS_APP_MQTT_OPTIONS_H
#define FRAMELENS_APP_MQTT_OPTIONS_H

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace framelens::app {

inline constexpr int kDefaultMqttQueue = 1000;

struct MqttOptions {
  std::string url;  // empty: no MQTT
  std::string user;
  std::string password;
  std::string password_file;      // the config file the password came from; empty: none or env
  int queue = kDefaultMqttQueue;  // events kept while the broker is unreachable

  bool enabled() const { return !url.empty(); }
};

// Adds --mqtt, --mqtt-user (also FRAMELENS_MQTT_USER), --mqtt-password (FRAMELENS_MQTT_PASSWORD
// or a config file only) and --mqtt-queue.
void add_mqtt_options(CLI::App& app, MqttOptions& options);

// What is wrong with the options once parsed, if anything. argv is looked at for a password
// given on the command line, which any user of the machine can read from the process list.
std::optional<std::string> check_mqtt_options(const MqttOptions& options, int argc,
                                              const char* const* argv);

// Once parsed: notes in options.password_file the config file that gave the password, if one
// did (CLI11 lets a config file's value win over the environment's).
void note_mqtt_password_file(CLI::App& app, MqttOptions& options);

// A warning when the config file holding the password can be read by other users of the
// machine (POSIX permissions; nothing on Windows, whose access lists say more than the bits).
std::optional<std::string> password_file_warning(const MqttOptions& options);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_MQTT_OPTIONS_H
