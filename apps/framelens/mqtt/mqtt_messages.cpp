#include "mqtt/mqtt_messages.h"

#include <string>
#include <variant>

#include "events/event_json.h"

namespace framelens::app {

std::vector<MqttMessage> mqtt_messages(const Event& event, const MqttTopics& topics) {
  std::vector<MqttMessage> messages;
  const auto retained = [&](std::string topic, std::string payload) {
    messages.push_back({std::move(topic), std::move(payload), true});
  };
  if (const auto* start = std::get_if<TrackStarted>(&event)) {
    messages.push_back(
        {topics.event(start->camera, "track_start"), track_start_json(*start).dump()});
  } else if (const auto* end = std::get_if<TrackEnded>(&event)) {
    messages.push_back({topics.event(end->camera, "track_end"), track_end_json(*end).dump()});
    if (end->best) {
      const bool face = end->track.key.kind == TrackKind::face;
      messages.push_back({topics.event(end->camera, face ? "best_face" : "best_object"),
                          best_face_json(*end).dump()});
    }
  } else if (const auto* change = std::get_if<ZoneChanged>(&event)) {
    messages.push_back(
        {topics.event(change->camera, "occupancy"), zone_change_json(*change).dump()});
    retained(topics.parking_state(change->camera, change->zone),
             zone_state_name(change->change.to));
  } else if (const auto* passage = std::get_if<ZonePassage>(&event)) {
    messages.push_back(
        {topics.event(passage->camera, event_name(event)), zone_passage_json(*passage).dump()});
    retained(topics.zone_count(passage->camera, passage->zone), std::to_string(passage->count));
  } else if (const auto* crossed = std::get_if<LineCrossed>(&event)) {
    messages.push_back(
        {topics.event(crossed->camera, "line_cross"), line_cross_json(*crossed).dump()});
    retained(topics.line_total(crossed->camera, crossed->line, "in"),
             std::to_string(crossed->in_total));
    retained(topics.line_total(crossed->camera, crossed->line, "out"),
             std::to_string(crossed->out_total));
  }
  return messages;
}

std::vector<MqttMessage> mqtt_messages(const Event& event) {
  return mqtt_messages(event, MqttTopics());
}

}  // namespace framelens::app
