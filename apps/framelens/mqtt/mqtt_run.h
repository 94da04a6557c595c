// The --mqtt part of a run: the publisher the cameras' events go to, and what it adds to the
// summary once the cameras are done.
#ifndef FRAMELENS_APP_MQTT_RUN_H
#define FRAMELENS_APP_MQTT_RUN_H

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "events/events.h"
#include "mqtt/mqtt_options.h"

namespace framelens::app {

class MqttRun {
 public:
  virtual ~MqttRun() = default;
  virtual EventSink& sink() = 0;
  // Lets the queue drain (bounded), says offline and disconnects; the counts for
  // summary.json's "mqtt".
  virtual nlohmann::json finish() = 0;
};

// Nothing without --mqtt. Connects in the background. Throws SetupError when this program was
// built without MQTT or libmosquitto cannot be set up.
std::unique_ptr<MqttRun> start_mqtt(const MqttOptions& options,
                                    const std::function<void(const std::string&)>& say);

// The summary's line of the counts that finish() returned.
std::string format_mqtt_summary(const nlohmann::json& counts);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_MQTT_RUN_H
