/*
 * Builds topic strings by joining the prefix, the camera's level and fixed words with slashes.
 * Names pass through topic_level() first, so a name cannot add a level of its own: "hall/east"
 * becomes "hall_east".
 */
#include "mqtt/mqtt_topics.h"

namespace framelens::app {

std::string topic_level(const std::string& name) {
  std::string level = name;
  for (char& c : level) {
    // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there,
    // fall below 0x20 and be replaced.
    if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '_';
    }
  }
  return level.empty() ? "_" : level;
}

std::string MqttTopics::camera(int id) const {
  const auto found = camera_keys_.find(id);
  // Only names are cleaned, since the digits of an id need no replacing.
  return found == camera_keys_.end() ? std::to_string(id) : topic_level(found->second);
}

std::string MqttTopics::event(int camera_id, const char* event) const {
  return prefix_ + "/" + camera(camera_id) + "/" + event;
}

std::string MqttTopics::zone_count(int camera_id, const std::string& zone) const {
  return prefix_ + "/" + camera(camera_id) + "/state/zone/" + topic_level(zone);
}

std::string MqttTopics::line_total(int camera_id, const std::string& line,
                                   const char* direction) const {
  return prefix_ + "/" + camera(camera_id) + "/state/line/" + topic_level(line) + "/" + direction;
}

std::string MqttTopics::parking_state(int camera_id, const std::string& zone) const {
  return prefix_ + "/" + camera(camera_id) + "/state/parking/" + topic_level(zone);
}

}  // namespace framelens::app
