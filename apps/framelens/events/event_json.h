// Events as JSON: the lines of tracks.jsonl and occupancy.jsonl, and the MQTT payloads, which
// are the same objects (plus the picture for a best face).
#ifndef FRAMELENS_APP_EVENT_JSON_H
#define FRAMELENS_APP_EVENT_JSON_H

#include <string>

#include <nlohmann/json.hpp>

#include "events/events.h"

namespace framelens::app {

// Milliseconds since the Unix epoch as the results' wall_time writes times:
// "2024-05-01T12:00:00.250Z".
std::string iso_utc(double epoch_ms);

nlohmann::json track_json(int camera, const TrackRecord& track);
// The tracks.jsonl line of an ended track: "event": "track_end", and for face tracks the best
// picture's file (null when none is written), frame and quality.
nlohmann::json track_end_json(const TrackEnded& event);
nlohmann::json track_start_json(const TrackStarted& event);
// The best face as published: camera, track id, frame, quality, file and the JPEG in base64.
nlohmann::json best_face_json(const TrackEnded& event);
// The occupancy.jsonl line of a zone's change.
nlohmann::json zone_change_json(const ZoneChanged& event);

// The event's name, also the last part of its MQTT topic: track_start, track_end, best_face,
// occupancy.
const char* event_name(const Event& event);

std::string base64_encode(const std::vector<unsigned char>& bytes);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_EVENT_JSON_H
