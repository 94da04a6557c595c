// What an event becomes on the broker: JSON on PREFIX/<camera>/<event>, the same objects as
// the lines of tracks.jsonl, occupancy.jsonl and zones.jsonl, plus the best face's picture, and
// the retained state the event changes (mqtt_topics.h).
#ifndef FRAMELENS_APP_MQTT_MESSAGES_H
#define FRAMELENS_APP_MQTT_MESSAGES_H

#include <vector>

#include "events/events.h"
#include "mqtt/mqtt_queue.h"
#include "mqtt/mqtt_topics.h"

namespace framelens::app {

// The availability topic with the default prefix.
inline constexpr const char kAvailabilityTopic[] = "framelens/available";
inline constexpr const char kOnline[] = "online";
inline constexpr const char kOffline[] = "offline";

// track_start, track_end, occupancy, zone_enter, zone_exit and line_cross give one message
// each; an ended face track with a best picture also gives <camera>/best_face with the JPEG in
// base64. occupancy, zone_enter, zone_exit and line_cross are followed by the retained state
// they leave: the parking zone's state, the zone's count, the line's in and out totals.
std::vector<MqttMessage> mqtt_messages(const Event& event, const MqttTopics& topics);
// With the default prefix and camera ids.
std::vector<MqttMessage> mqtt_messages(const Event& event);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_MQTT_MESSAGES_H
