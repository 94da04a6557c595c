/*
 * Follows one camera's tracked objects through its zones and over its lines. Each frame places
 * every object's anchor against each zone and line, appends the resulting events to the caller's
 * list and stores the closing counts in the frame result. Ended tracks are taken out separately,
 * and the reports read the totals gathered so far.
 */
#include "events/object_counts.h"

#include <utility>

namespace framelens::app {

// Packs the class into the high 32 bits and the id into the low ones, so equal ids of different
// classes stay apart: class 2 with id 5 gives 2 * 2^32 + 5 = 8589934597. The class is widened
// first, since a 32-bit value cannot be shifted by 32. The kind is not part of the number, so only
// object tracks may be passed.
std::uint64_t track_number(const TrackKey& key) {
  return (static_cast<std::uint64_t>(key.class_id) << 32) | key.id;
}

ObjectCounts::ObjectCounts(int camera, CameraObjectZones definitions) : camera_(camera) {
  for (ObjectZoneSpec& zone : definitions.zones) {
    zones_.push_back(Zone{std::move(zone), ZoneMembership()});
  }
  for (LineSpec& line : definitions.lines) lines_.push_back(Line{std::move(line), {}, 0, 0});
}

void ObjectCounts::tracks_ended(const std::vector<TrackRecord>& ended, std::vector<Event>& events) {
  for (const TrackRecord& record : ended) {
    if (record.key.kind != TrackKind::object) continue;
    for (Zone& zone : zones_) {
      // Only a zone that reports the track as having left makes an event, stamped with the track's
      // last sighting rather than the present moment.
      if (zone.members.end(track_number(record.key)) == MembershipChange::left) {
        events.emplace_back(ZonePassage{camera_, zone.definition.area.name, false, record.key,
                                        record.last, true, zone.members.count()});
      }
    }
    // Drops the line's memory of the track, so the map does not grow with every track of the run;
    // the in and out totals stay.
    for (Line& line : lines_) line.tracks.erase(record.key);
  }
}

void ObjectCounts::on_frame(FrameResult& result, const FrameMoment& moment,
                            std::vector<Event>& events) {
  if (empty()) return;
  std::vector<ObjectZoneView> zone_views;
  std::vector<LineView> line_views;
  for (Zone& zone : zones_) {
    // Worked out anew from this result's width and height, so the polygon is in the same pixels as
    // the boxes.
    const Polygon polygon = zone.definition.area.in_pixels(result.width, result.height);
    if (result.objects) {
      for (const ObjectResult& object : *result.objects) {
        if (!object.track || !keeps_class(zone.definition.classes, object.class_id)) continue;
        const TrackKey key{TrackKind::object, object.class_id, *object.track};
        const Presence presence =
            presence_of(polygon, anchor_point(cv::Rect2d(object.box), zone.definition.anchor),
                        zone.definition.margin);
        // The membership decides whether this sighting changes anything. The count in the event is
        // read afterwards and so includes the change.
        const MembershipChange change = zone.members.observe(track_number(key), presence);
        if (change != MembershipChange::none) {
          events.emplace_back(ZonePassage{camera_, zone.definition.area.name,
                                          change == MembershipChange::entered, key, moment, false,
                                          zone.members.count()});
        }
      }
    }
    // Called once per zone and frame, even when the frame has no objects, and only after all of
    // them were observed.
    zone.members.frame_done();
    zone_views.push_back(ObjectZoneView{zone.definition.area.name, polygon, zone.members.count(),
                                        zone.members.entries()});
  }
  for (Line& line : lines_) {
    const CountingLine pixels = line.definition.in_pixels(result.width, result.height);
    if (result.objects) {
      for (const ObjectResult& object : *result.objects) {
        if (!object.track || !keeps_class(line.definition.classes, object.class_id)) continue;
        const TrackKey key{TrackKind::object, object.class_id, *object.track};
        // Lines count where an object stands, as zones do by default.
        const cv::Point2d anchor = anchor_point(cv::Rect2d(object.box), Anchor::bottom_centre);
        // The first sighting creates the track's state for this line; each line keeps its own, so
        // one object can cross several lines.
        const auto crossing = line.tracks[key].observe(pixels, anchor);
        if (!crossing) continue;
        (*crossing == CrossDirection::in ? line.in : line.out) += 1;
        // The totals were raised just above, so the event includes its own crossing.
        events.emplace_back(
            LineCrossed{camera_, line.definition.name, *crossing, key, moment, line.in, line.out});
      }
    }
    line_views.push_back(LineView{line.definition.name, pixels, line.in, line.out});
  }
  result.object_zones = std::move(zone_views);
  result.lines = std::move(line_views);
}

std::vector<ObjectZoneReport> ObjectCounts::zone_reports() const {
  std::vector<ObjectZoneReport> reports;
  for (const Zone& zone : zones_) {
    // The last value is the count at the time of the call, so it is the number inside at the end
    // only once the last frame and ended tracks are in.
    reports.push_back(ObjectZoneReport{camera_, zone.definition.area.name, zone.members.peak(),
                                       zone.members.mean(), zone.members.entries(),
                                       zone.members.exits(), zone.members.count()});
  }
  return reports;
}

std::vector<LineReport> ObjectCounts::line_reports() const {
  std::vector<LineReport> reports;
  for (const Line& line : lines_) {
    reports.push_back(LineReport{camera_, line.definition.name, line.in, line.out});
  }
  return reports;
}

}  // namespace framelens::app
