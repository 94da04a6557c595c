// What an event becomes on the broker: JSON on framelens/<camera>/<event>, the same objects as
// the lines of tracks.jsonl and occupancy.jsonl, plus the best face's picture.
#ifndef FRAMELENS_APP_MQTT_MESSAGES_H
#define FRAMELENS_APP_MQTT_MESSAGES_H

#include <vector>

#include "events/events.h"
#include "mqtt/mqtt_queue.h"

namespace framelens::app {

inline constexpr const char kAvailabilityTopic[] = "framelens/available";
inline constexpr const char kOnline[] = "online";
inline constexpr const char kOffline[] = "offline";

// track_start, track_end and occupancy give one message each; an ended face track with a best
// picture also gives framelens/<camera>/best_face with the JPEG in base64.
std::vector<MqttMessage> mqtt_messages(const Event& event);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_MQTT_MESSAGES_H
