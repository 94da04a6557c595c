/*
 * Builds, without sending, the list of messages that a run starts with. A first pass over the
 * cameras adds the zero states. If a discovery prefix is given, a second pass gathers each
 * camera's items as Sensor records and turns them into JSON configs. State messages and configs
 * take their topics from the same MqttTopics calls, so a config points at the topic that was just
 * set to 0. Ids go through discovery_id, while display names keep their original spelling.
 */
#include "mqtt/mqtt_discovery.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "framelens/version.h"
#include "mqtt/mqtt_messages.h"

namespace framelens::app {

namespace {

using nlohmann::json;

// One item between the camera's lists and its JSON config. The object is kept unsanitized here,
// because its "line_" or "zone_" start later decides the state class.
struct Sensor {
  const char* component;  // sensor or binary_sensor
  std::string object;     // the item's part of the ids
  std::string name;
  std::string state_topic;
};

// The identifier is built exactly like the node id in mqtt_start_messages. All sensors of a camera
// repeat the same device block, which is how Home Assistant groups them under one device.
json device_of(const MqttTopics& topics, const MqttCameraSensors& camera) {
  return {{"identifiers",
           json::array({discovery_id(topics.prefix() + "_" + topics.camera(camera.id))})},
          {"name", "framelens " + camera.label},
          {"manufacturer", "framelens"},
          {"model", "framelens camera"},
          {"sw_version", FRAMELENS_VERSION_STRING}};
}

}  // namespace

// Replaces byte by byte, so the length stays the same: "line_gate 2/a_in" becomes
// "line_gate_2_a_in". The cast is needed because isalnum is undefined for negative char values.
std::string discovery_id(const std::string& name) {
  std::string id = name;
  for (char& c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
  }
  return id;
}

std::vector<MqttMessage> mqtt_start_messages(const MqttTopics& topics,
                                             const std::string& discovery_prefix,
                                             const std::vector<MqttCameraSensors>& cameras) {
  std::vector<MqttMessage> messages;
  // Parking zones get no start value here; they appear only among the configs below.
  for (const MqttCameraSensors& camera : cameras) {
    for (const std::string& zone : camera.zones) {
      messages.push_back({topics.zone_count(camera.id, zone), "0", true});
    }
    for (const std::string& line : camera.lines) {
      messages.push_back({topics.line_total(camera.id, line, "in"), "0", true});
      messages.push_back({topics.line_total(camera.id, line, "out"), "0", true});
    }
  }
  if (discovery_prefix.empty()) return messages;
  for (const MqttCameraSensors& camera : cameras) {
    std::vector<Sensor> sensors;
    for (const std::string& zone : camera.zones) {
      sensors.push_back(
          {"sensor", "zone_" + zone, zone + " count", topics.zone_count(camera.id, zone)});
    }
    for (const std::string& line : camera.lines) {
      sensors.push_back({"sensor", "line_" + line + "_in", line + " in",
                         topics.line_total(camera.id, line, "in")});
      sensors.push_back({"sensor", "line_" + line + "_out", line + " out",
                         topics.line_total(camera.id, line, "out")});
    }
    for (const std::string& zone : camera.parking_zones) {
      sensors.push_back({"binary_sensor", "parking_" + zone, zone + " occupied",
                         topics.parking_state(camera.id, zone)});
    }
    const std::string node = discovery_id(topics.prefix() + "_" + topics.camera(camera.id));
    for (const Sensor& sensor : sensors) {
      // For a line "gate" the two objects are "line_gate_in" and "line_gate_out", so each
      // direction has its own unique_id and config topic.
      const std::string object = discovery_id(sensor.object);
      json config = {{"name", sensor.name},
                     {"unique_id", node + "_" + object},
                     {"object_id", node + "_" + object},
                     {"state_topic", sensor.state_topic},
                     {"availability", json::array({{{"topic", topics.availability()},
                                                    {"payload_available", kOnline},
                                                    {"payload_not_available", kOffline}}})},
                     {"device", device_of(topics, camera)}};
      // The component is a C string, so it is wrapped to compare the text rather than the
      // pointers.
      if (std::string(sensor.component) == "binary_sensor") {
        config["device_class"] = "occupancy";
        config["payload_on"] = "occupied";
        config["payload_off"] = "free";
      } else {
        // Counts start again at 0 with each run, which total_increasing takes as a reset.
        config["state_class"] =
            sensor.object.rfind("line_", 0) == 0 ? "total_increasing" : "measurement";
      }
      // Retained, so a Home Assistant that starts or restarts after this run began still receives
      // the config.
      messages.push_back(
          {discovery_prefix + "/" + sensor.component + "/" + node + "/" + object + "/config",
           config.dump(), true});
    }
  }
  return messages;
}

}  // namespace framelens::app
