// The broker address of --mqtt: mqtt://HOST[:PORT], port 1883 by default.
#ifndef FRAMELENS_APP_MQTT_URL_H
#define FRAMELENS_APP_MQTT_URL_H

#include <optional>
#include <string>

namespace framelens::app {

inline constexpr int kDefaultMqttPort = 1883;

struct MqttAddress {
  std::string host;
  int port = kDefaultMqttPort;
};

// Nothing, with the reason in *problem, for anything else: another scheme (TLS is not
// supported), credentials in the URL (they would show in the process list and in messages;
// the user and password come from the environment or a config file), a path, a bad port.
std::optional<MqttAddress> parse_mqtt_url(const std::string& url, std::string* problem);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_MQTT_URL_H
