// The topics the program publishes on: PREFIX/available, PREFIX/<camera>/<event> for events,
// and the retained state a dashboard reads at any time:
//   PREFIX/<camera>/state/zone/<zone>          the tracks an object zone holds ("3")
//   PREFIX/<camera>/state/line/<line>/in       a line's total of crossings in ("12"), and /out
//   PREFIX/<camera>/state/parking/<zone>       a parking zone's state ("occupied" or "free")
// <camera> is the camera's name when it has one, else its id.
#ifndef FRAMELENS_APP_MQTT_MQTT_TOPICS_H
#define FRAMELENS_APP_MQTT_MQTT_TOPICS_H

#include <map>
#include <string>

namespace framelens::app {

// A name as one topic level: '/', '+', '#' and control characters become '_'.
std::string topic_level(const std::string& name);

class MqttTopics {
 public:
  MqttTopics() = default;
  MqttTopics(std::string prefix, std::map<int, std::string> camera_keys)
      : prefix_(std::move(prefix)), camera_keys_(std::move(camera_keys)) {}

  const std::string& prefix() const { return prefix_; }
  std::string camera(int id) const;  // the camera's topic level
  std::string availability() const { return prefix_ + "/available"; }
  std::string event(int camera, const char* event) const;
  std::string zone_count(int camera, const std::string& zone) const;
  std::string line_total(int camera, const std::string& line, const char* direction) const;
  std::string parking_state(int camera, const std::string& zone) const;

 private:
  std::string prefix_ = "framelens";
  std::map<int, std::string> camera_keys_;  // cameras with names
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_MQTT_MQTT_TOPICS_H
