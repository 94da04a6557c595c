// Which tracks an object zone holds, and what that adds up to over a run. A track enters when
// it is seen with its anchor inside and leaves when it is seen with its anchor outside or when
// it ends; a frame in which a track is not seen leaves it where it was, so one missed
// detection is no exit and entry. With a margin, an anchor nearer than that to the zone's edge
// changes nothing either, so jitter on the edge is no exit and entry. Pure bookkeeping; tracks
// are keys the caller chooses.
#ifndef FRAMELENS_APP_ZONES_ZONE_MEMBERSHIP_H
#define FRAMELENS_APP_ZONES_ZONE_MEMBERSHIP_H

#include <cstdint>
#include <set>
#include <vector>

#include <opencv2/core/types.hpp>

namespace framelens::app {

// The point of a box that stands for the object: where it stands on the ground (the middle of
// the bottom edge, the default), or the middle of the box.
enum class Anchor { bottom_centre, centre };

const char* anchor_name(Anchor anchor);
cv::Point2d anchor_point(const cv::Rect2d& box, Anchor anchor);

enum class MembershipChange { none, entered, left };

// Where a sighting's anchor lies: inside, outside, or within the margin of the edge.
enum class Presence { inside, outside, on_edge };

// The distance from the point to the polygon's nearest edge.
double distance_to_edge(const std::vector<cv::Point2d>& polygon, const cv::Point2d& point);

// inside or outside (by the even-odd rule), or on_edge when nearer than margin to an edge.
Presence presence_of(const std::vector<cv::Point2d>& polygon, const cv::Point2d& point,
                     double margin);

class ZoneMembership {
 public:
  // One sighting of the track, with its anchor inside the zone or not.
  MembershipChange observe(std::uint64_t track, bool inside);
  // The same, where on_edge changes nothing.
  MembershipChange observe(std::uint64_t track, Presence presence);
  // The track ended; it leaves when it was inside.
  MembershipChange end(std::uint64_t track);
  // Closes one analysed frame: the count it ends with goes into the peak and the mean.
  void frame_done();

  std::size_t count() const { return members_.size(); }
  std::size_t peak() const { return peak_; }
  // Mean count over the frames closed; 0 before the first.
  double mean() const { return frames_ == 0 ? 0.0 : static_cast<double>(sum_) / frames_; }
  long long entries() const { return entries_; }
  long long exits() const { return exits_; }

 private:
  std::set<std::uint64_t> members_;
  std::size_t peak_ = 0;
  long long sum_ = 0;
  long long frames_ = 0;
  long long entries_ = 0;
  long long exits_ = 0;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_ZONES_ZONE_MEMBERSHIP_H
