// What a run publishes once connected, before any event: the retained state of every object
// zone and line at its start (0), and with --mqtt-discovery a retained Home Assistant discovery
// config for each of those sensors and each parking zone, so that they appear on their own.
// Only these configs are ever published, and none is removed: configs another program (or
// another run with other zones) made stay as they are.
#ifndef FRAMELENS_APP_MQTT_MQTT_DISCOVERY_H
#define FRAMELENS_APP_MQTT_MQTT_DISCOVERY_H

#include <string>
#include <vector>

#include "mqtt/mqtt_queue.h"
#include "mqtt/mqtt_topics.h"

namespace framelens::app {

// What one camera has that a dashboard shows.
struct MqttCameraSensors {
  int id = 0;
  std::string label;  // "camera 2 (lobby)", the device's name
  std::vector<std::string> zones;
  std::vector<std::string> lines;
  std::vector<std::string> parking_zones;
};

// The start state of the zones and lines (retained), then, when discovery_prefix is not empty,
// the configs: DISCOVERY/sensor/<node>/<object>/config for counts and totals,
// DISCOVERY/binary_sensor/<node>/<object>/config for parking zones. Each config holds name,
// unique_id (from the topic prefix, the camera and the item, so two installations with their
// own prefixes never share one), state_topic, availability (PREFIX/available) and device (one
// per camera).
std::vector<MqttMessage> mqtt_start_messages(const MqttTopics& topics,
                                             const std::string& discovery_prefix,
                                             const std::vector<MqttCameraSensors>& cameras);

// A name as Home Assistant takes it in ids: letters, digits, '_' and '-'; others become '_'.
std::string discovery_id(const std::string& name);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_MQTT_MQTT_DISCOVERY_H
