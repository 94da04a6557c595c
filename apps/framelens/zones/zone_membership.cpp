#include "zones/zone_membership.h"

#include <algorithm>

namespace framelens::app {

const char* anchor_name(Anchor anchor) {
  return anchor == Anchor::centre ? "center" : "bottom-center";
}

cv::Point2d anchor_point(const cv::Rect2d& box, Anchor anchor) {
  const double x = box.x + box.width / 2.0;
  return {x, anchor == Anchor::centre ? box.y + box.height / 2.0 : box.y + box.height};
}

MembershipChange ZoneMembership::observe(std::uint64_t track, bool inside) {
  if (inside) {
    if (!members_.insert(track).second) return MembershipChange::none;
    ++entries_;
    return MembershipChange::entered;
  }
  return end(track);
}

MembershipChange ZoneMembership::end(std::uint64_t track) {
  if (members_.erase(track) == 0) return MembershipChange::none;
  ++exits_;
  return MembershipChange::left;
}

void ZoneMembership::frame_done() {
  peak_ = std::max(peak_, members_.size());
  sum_ += static_cast<long long>(members_.size());
  ++frames_;
}

}  // namespace framelens::app
