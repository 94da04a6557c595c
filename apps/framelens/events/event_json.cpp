/*
 * Turns track and zone events into JSON objects. Track starts and ends share one base object,
 * built by track_json, to which each adds its event name; an end adds the best picture's file for
 * faces. The best-face object is built separately and carries the picture itself as base64 text.
 * Every function works from its arguments alone, so calls need no order.
 */
#include "events/event_json.h"

#include <chrono>
#include <cstdint>

#include "client/coco_names.h"
#include "sources/wall_clock.h"

namespace framelens::app {

using nlohmann::json;

namespace {

json box_json(const cv::Rect& box) {
  return {{"x", box.x}, {"y", box.y}, {"width", box.width}, {"height", box.height}};
}

}  // namespace

std::string iso_utc(double epoch_ms) {
  // The fractional milliseconds are cast to the clock's own tick, because its time_point takes no
  // floating-point duration; what is finer than a tick is cut off.
  const auto since_epoch = std::chrono::duration_cast<WallClock::duration>(
      std::chrono::duration<double, std::milli>(epoch_ms));
  return utc_iso8601(WallClock::time_point(since_epoch));
}

json track_json(int camera, const TrackRecord& track) {
  const bool face = track.key.kind == TrackKind::face;
  json out = {{"camera", camera},
              {"kind", track_kind_name(track.key.kind)},
              {"track_id", track.key.id},
              {"first_frame", track.first.frame},
              {"last_frame", track.last.frame},
              {"first_time_ms", track.first.time_ms},
              {"last_time_ms", track.last.time_ms},
              {"first_wall_time", iso_utc(track.first.wall_ms)},
              {"last_wall_time", iso_utc(track.last.wall_ms)},
              {"frames_seen", track.frames_seen}};
  // The score goes out under a name that fits its kind: best_quality for a face, best_confidence
  // for an object. Only objects carry a class_id.
  if (face) {
    out["class"] = "face";
    out["best_quality"] = track.best_score;
  } else {
    out["class_id"] = track.key.class_id;
    out["class"] = coco_class_name(track.key.class_id);
    out["best_confidence"] = track.best_score;
  }
  out["best_box"] = box_json(track.best_box);
  out["best_frame"] = track.best_frame;
  return out;
}

json track_start_json(const TrackStarted& event) {
  json out = track_json(event.camera, event.track);
  out["event"] = "track_start";
  return out;
}

json track_end_json(const TrackEnded& event) {
  json out = track_json(event.camera, event.track);
  out["event"] = "track_end";
  if (event.track.key.kind == TrackKind::face) {
    out["best_file"] =
        event.best && !event.best->file.empty() ? json(event.best->file) : json(nullptr);
  }
  return out;
}

json best_face_json(const TrackEnded& event) {
  json out = {{"event", "best_face"},
              {"camera", event.camera},
              {"track_id", event.track.key.id},
              {"frame", event.best ? event.best->frame : 0},
              {"quality", event.best ? event.best->score : 0.0}};
  out["file"] = event.best && !event.best->file.empty() ? json(event.best->file) : json(nullptr);
  out["jpeg_base64"] = event.best ? base64_encode(event.best->jpeg) : std::string();
  return out;
}

json zone_change_json(const ZoneChanged& event) {
  return {{"event", "occupancy"},
          {"camera", event.camera},
          {"zone", event.zone},
          {"state", zone_state_name(event.change.to)},
          {"previous", zone_state_name(event.change.from)},
          {"since_frame", event.change.since_frame},
          {"since_ms", event.change.since_ms},
          {"frame", event.change.confirmed_frame},
          {"time_ms", event.change.confirmed_ms},
          {"wall_time", iso_utc(event.wall_ms)}};
}

const char* event_name(const Event& event) {
  if (std::holds_alternative<TrackStarted>(event)) return "track_start";
  if (std::holds_alternative<TrackEnded>(event)) return "track_end";
  return "occupancy";
}

std::string base64_encode(const std::vector<unsigned char>& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8, and
  // no bytes give 0.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t a = bytes[i];
    // Bytes past the end count as zero, which fills up the bits of the last real character.
    const std::uint32_t b = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    const std::uint32_t c = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    // Three bytes become 24 bits, read as four 6-bit indexes: 77, 97, 110 give 19, 22, 5, 46,
    // which is "TWFu".
    const std::uint32_t group = (a << 16) | (b << 8) | c;
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    // Padding keeps the last group four characters long: the single byte 77 gives "TQ==", and two
    // bytes end in one "=".
    text += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return text;
}

}  // namespace framelens::app
