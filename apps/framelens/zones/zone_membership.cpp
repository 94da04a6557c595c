/*
 * Places an object's anchor against a zone's outline and keeps the set of tracks inside. A
 * sighting goes from anchor_point through presence_of to observe, and frame_done closes the frame
 * after its sightings and ends. Entries minus exits equals the current count.
 */
#include "zones/zone_membership.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zones/zone_geometry.h"

namespace framelens::app {

const char* anchor_name(Anchor anchor) {
  return anchor == Anchor::centre ? "center" : "bottom-center";
}

cv::Point2d anchor_point(const cv::Rect2d& box, Anchor anchor) {
  const double x = box.x + box.width / 2.0;
  return {x, anchor == Anchor::centre ? box.y + box.height / 2.0 : box.y + box.height};
}

// Measures to the edges, so a point deep inside also has a positive distance. Without any points
// the result is infinity.
double distance_to_edge(const std::vector<cv::Point2d>& polygon, const cv::Point2d& point) {
  double nearest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const cv::Point2d& a = polygon[i];
    const cv::Point2d& b = polygon[(i + 1) % polygon.size()];
    const cv::Point2d edge = b - a;
    const double length2 = edge.dot(edge);
    // t is how far along the edge the closest point lies, held to the edge's ends. For the edge
    // (0,0) to (4,0) and the point (7,4), 28/16 becomes 1, the closest point is (4,0) and the
    // distance 5. Two equal points make an edge of length 0, where t = 0 avoids the division.
    const double t = length2 > 0.0 ? std::clamp((point - a).dot(edge) / length2, 0.0, 1.0) : 0.0;
    const cv::Point2d closest = a + edge * t;
    nearest = std::min(nearest, std::hypot(point.x - closest.x, point.y - closest.y));
  }
  return nearest;
}

Presence presence_of(const std::vector<cv::Point2d>& polygon, const cv::Point2d& point,
                     double margin) {
  // Tested before inside and outside, so the margin reaches to both sides of the edge. A margin of
  // 0 skips the distance work.
  if (margin > 0.0 && distance_to_edge(polygon, point) < margin) return Presence::on_edge;
  return contains_point(polygon, point) ? Presence::inside : Presence::outside;
}

MembershipChange ZoneMembership::observe(std::uint64_t track, Presence presence) {
  if (presence == Presence::on_edge) return MembershipChange::none;
  return observe(track, presence == Presence::inside);
}

MembershipChange ZoneMembership::observe(std::uint64_t track, bool inside) {
  if (inside) {
    // A track already inside is no new entry, so repeated sightings count once.
    if (!members_.insert(track).second) return MembershipChange::none;
    ++entries_;
    return MembershipChange::entered;
  }
  return end(track);
}

MembershipChange ZoneMembership::end(std::uint64_t track) {
  // A track that was not inside causes no exit, so ending it after it has left counts nothing
  // twice.
  if (members_.erase(track) == 0) return MembershipChange::none;
  ++exits_;
  return MembershipChange::left;
}

void ZoneMembership::frame_done() {
  // Takes the count as the frame closes: a track that entered and left within the frame does not
  // raise the peak. Frames closing with 2 and 4 members give a sum of 6 and a mean of 3.
  peak_ = std::max(peak_, members_.size());
  sum_ += static_cast<long long>(members_.size());
  ++frames_;
}

}  // namespace framelens::app
