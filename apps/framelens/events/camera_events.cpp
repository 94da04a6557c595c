/*
 * Follows one camera's frames and turns them into track and zone events. Each frame's tracked
 * objects and faces become sightings for the track book, which answers with the tracks that ended
 * and started; meanwhile the best picture of each open face track is held here until that track
 * ends. Zones are then judged from the frame's vehicle boxes, smoothed by a hysteresis and
 * recorded in a ledger. Call on_frame for each frame in order, then finish once.
 */
#include "events/camera_events.h"

#include <cstdio>
#include <utility>

namespace framelens::app {

// For camera 2 and track 7 the first file is camera2_face7.jpg and the second camera2_face7_2.jpg,
// both under the best folder.
std::string best_face_file(int camera, std::uint32_t track_id, int repeat) {
  char name[80];
  if (repeat <= 1) {
    std::snprintf(name, sizeof name, "%s/camera%d_face%u.jpg", kBestDirName, camera, track_id);
  } else {
    std::snprintf(name, sizeof name, "%s/camera%d_face%u_%d.jpg", kBestDirName, camera, track_id,
                  repeat);
  }
  return name;
}

// tracks_ reads settings_, not the moved-from parameter, so settings_ must stay declared before
// tracks_ in the class.
CameraEvents::CameraEvents(int camera, EventSettings settings)
    : camera_(camera), settings_(std::move(settings)), tracks_(settings_.track_timeout_ms) {
  for (const ZoneSpec& definition : settings_.zones) {
    zones_.push_back(Zone{definition, ZoneHysteresis(settings_.zone_hold_ms), ZoneLedger()});
  }
}

void CameraEvents::keep_best_face(std::uint32_t track_id, const FaceResult& face, long long frame) {
  // A face without a quality score can't be ranked, and one without a JPEG has nothing to keep.
  if (!face.quality || face.jpeg.empty()) return;
  auto found = best_faces_.find(track_id);
  // Strictly better only, as the track book keeps its best sighting.
  if (found != best_faces_.end() && !(*face.quality > found->second.score)) return;
  BestFace best;
  best.jpeg = face.jpeg;
  best.frame = frame;
  best.score = *face.quality;
  best_faces_[track_id] = std::move(best);
}

TrackEnded CameraEvents::ended(const TrackRecord& record) {
  TrackEnded event{camera_, record, std::nullopt};
  if (record.key.kind != TrackKind::face) return event;
  auto found = best_faces_.find(record.key.id);
  if (found == best_faces_.end()) return event;
  event.best = std::move(found->second);
  // Erasing the entry lets a later track with the same id start with no picture to beat.
  best_faces_.erase(found);
  // Counts only tracks that ended with a picture, so the file suffixes have no gaps.
  const int repeat = ++face_track_repeats_[record.key.id];
  if (settings_.write_best_faces) event.best->file = best_face_file(camera_, record.key.id, repeat);
  return event;
}

std::vector<Event> CameraEvents::on_frame(FrameResult& result, const FrameMoment& moment) {
  std::vector<Sighting> sightings;
  if (result.objects) {
    for (const ObjectResult& object : *result.objects) {
      if (!object.track) continue;
      // Confidence is scaled to a fraction: 870 permille becomes 0.87.
      sightings.push_back(Sighting{TrackKey{TrackKind::object, object.class_id, *object.track},
                                   object.confidence_permille / 1000.0, object.box});
    }
  }
  if (result.faces) {
    for (const FaceResult& face : *result.faces) {
      // Ids of zero or below mark untracked faces, and the test must precede the cast to unsigned.
      if (face.track_id <= 0) continue;
      const auto id = static_cast<std::uint32_t>(face.track_id);
      sightings.push_back(Sighting{TrackKey{TrackKind::face, 0, id}, face.quality.value_or(0.0),
                                   face.crop_box.value_or(cv::Rect())});
    }
  }
  std::vector<Event> events;
  // A face track that ends here must take its best picture with it before a new track of the
  // same id collects another.
  TrackBook::Update update = tracks_.observe(moment, sightings);
  for (const TrackRecord& record : update.ended) events.emplace_back(ended(record));
  if (result.faces) {
    for (const FaceResult& face : *result.faces) {
      if (face.track_id > 0) {
        keep_best_face(static_cast<std::uint32_t>(face.track_id), face, result.frame);
      }
    }
  }
  // Starts are reported after ends, so when an id is reused within a frame the old track closes
  // first.
  for (const TrackRecord& record : update.started) {
    events.emplace_back(TrackStarted{camera_, record});
  }
  track_zones(result, moment, events);
  return events;
}

void CameraEvents::track_zones(FrameResult& result, const FrameMoment& moment,
                               std::vector<Event>& events) {
  if (zones_.empty()) return;
  std::vector<cv::Rect> vehicles;
  if (result.vehicles) {
    for (const VehicleResult& vehicle : *result.vehicles) {
      if (vehicle.kind == 0) vehicles.push_back(vehicle.box);
    }
  }
  std::vector<ZoneView> views;
  for (Zone& zone : zones_) {
    // Recomputed for each frame, so the polygon follows a change in frame size.
    const Polygon polygon = zone.definition.in_pixels(result.width, result.height);
    const bool taken = zone_taken(polygon, vehicles, settings_.zone_rule);
    zone.ledger.frame_at(moment.time_ms);
    // Only a change confirmed by the hysteresis reaches the ledger and the events; the view below
    // carries both the settled state and this frame's raw reading.
    if (const auto change = zone.hysteresis.observe(moment.frame, moment.time_ms, taken)) {
      zone.ledger.change(*change);
      events.emplace_back(ZoneChanged{camera_, zone.definition.name, *change, moment.wall_ms});
    }
    views.push_back(ZoneView{zone.definition.name, polygon, zone.hysteresis.state(), taken});
  }
  result.zones = std::move(views);
}

// Open tracks end here with their best pictures; zones add no event.
std::vector<Event> CameraEvents::finish() {
  std::vector<Event> events;
  for (const TrackRecord& record : tracks_.finish()) events.emplace_back(ended(record));
  return events;
}

std::vector<ZoneReport> CameraEvents::zone_reports() const {
  std::vector<ZoneReport> reports;
  for (const Zone& zone : zones_)
    reports.push_back(ZoneReport{camera_, zone.definition.name, zone.ledger});
  return reports;
}

}  // namespace framelens::app
