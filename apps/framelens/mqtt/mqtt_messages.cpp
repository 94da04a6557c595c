/*
 * Turns one event into its messages: the type held by the variant picks the topic's last part and
 * the JSON builder. An event of a type without a branch gives an empty list.
 */
#include "mqtt/mqtt_messages.h"

#include <string>
#include <variant>

#include "events/event_json.h"

namespace framelens::app {

namespace {

std::string topic_of(int camera, const char* event) {
  return "framelens/" + std::to_string(camera) + "/" + event;
}

}  // namespace

std::vector<MqttMessage> mqtt_messages(const Event& event) {
  std::vector<MqttMessage> messages;
  if (const auto* start = std::get_if<TrackStarted>(&event)) {
    messages.push_back({topic_of(start->camera, "track_start"), track_start_json(*start).dump()});
  } else if (const auto* end = std::get_if<TrackEnded>(&event)) {
    messages.push_back({topic_of(end->camera, "track_end"), track_end_json(*end).dump()});
    // The picture follows track_end as a second message: for camera 2, framelens/2/track_end and
    // then framelens/2/best_face.
    if (end->best) {
      messages.push_back({topic_of(end->camera, "best_face"), best_face_json(*end).dump()});
    }
  } else if (const auto* change = std::get_if<ZoneChanged>(&event)) {
    messages.push_back({topic_of(change->camera, "occupancy"), zone_change_json(*change).dump()});
  }
  return messages;
}

}  // namespace framelens::app
