// Object zones: the anchor of a box and the tracks a zone holds over a run.
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "zones/zone_membership.h"

namespace framelens::app {
namespace {

TEST(ZoneMembership, AnchorPoints) {
  const cv::Rect2d box(10, 20, 30, 40);
  EXPECT_EQ(anchor_point(box, Anchor::bottom_centre), cv::Point2d(25, 60));
  EXPECT_EQ(anchor_point(box, Anchor::centre), cv::Point2d(25, 40));
  EXPECT_STREQ(anchor_name(Anchor::centre), "center");
}

TEST(ZoneMembership, SightingsTable) {
  // Each step: a track seen inside (+), seen outside (-), or ended (x).
  struct Step {
    std::uint64_t track;
    char what;
    MembershipChange change;
    std::size_t count;
  };
  const Step steps[] = {
      {1, '-', MembershipChange::none, 0},     // outside: nothing to leave
      {1, '+', MembershipChange::entered, 1},  // enters
      {1, '+', MembershipChange::none, 1},     // stays
      {2, '+', MembershipChange::entered, 2},  // a second track
      {1, '-', MembershipChange::left, 1},     // leaves
      {1, '+', MembershipChange::entered, 2},  // and comes back: a second entry
      {2, 'x', MembershipChange::left, 1},     // ends inside: it leaves
      {2, 'x', MembershipChange::none, 1},     // ending twice changes nothing
      {3, 'x', MembershipChange::none, 1},     // a track never inside
  };
  ZoneMembership zone;
  for (const Step& step : steps) {
    const MembershipChange change =
        step.what == 'x' ? zone.end(step.track) : zone.observe(step.track, step.what == '+');
    EXPECT_EQ(change, step.change) << "track " << step.track << " " << step.what;
    EXPECT_EQ(zone.count(), step.count);
    zone.frame_done();
  }
  EXPECT_EQ(zone.entries(), 3);
  EXPECT_EQ(zone.exits(), 2);
  EXPECT_EQ(zone.peak(), 2u);
  EXPECT_DOUBLE_EQ(zone.mean(), (0 + 1 + 1 + 2 + 1 + 2 + 1 + 1 + 1) / 9.0);
}

TEST(ZoneMembership, PresenceWithAMarginTable) {
  const std::vector<cv::Point2d> square = {{0, 0}, {100, 0}, {100, 100}, {0, 100}};
  struct Case {
    cv::Point2d point;
    double margin;
    double distance;
    Presence presence;
  };
  const Case cases[] = {
      {{50, 50}, 5, 50, Presence::inside},  {{97, 50}, 5, 3, Presence::on_edge},
      {{103, 50}, 5, 3, Presence::on_edge}, {{106, 50}, 5, 6, Presence::outside},
      {{94, 50}, 5, 6, Presence::inside},   {{97, 50}, 0, 3, Presence::inside},
      {{103, 50}, 0, 3, Presence::outside}, {{103, 104}, 5, 5, Presence::outside},  // a corner
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(distance_to_edge(square, c.point), c.distance, 1e-9) << c.point;
    EXPECT_EQ(presence_of(square, c.point, c.margin), c.presence) << c.point << " " << c.margin;
  }
  // On the edge nothing changes: jitter across it is no exit and entry.
  ZoneMembership zone;
  EXPECT_EQ(zone.observe(1, Presence::on_edge), MembershipChange::none);
  EXPECT_EQ(zone.observe(1, Presence::inside), MembershipChange::entered);
  EXPECT_EQ(zone.observe(1, Presence::on_edge), MembershipChange::none);
  EXPECT_EQ(zone.count(), 1u);
  EXPECT_EQ(zone.observe(1, Presence::outside), MembershipChange::left);
  EXPECT_EQ(zone.observe(1, Presence::on_edge), MembershipChange::none);
  EXPECT_EQ(zone.count(), 0u);
}

TEST(ZoneMembership, MeanBeforeAnyFrameIsZero) {
  ZoneMembership zone;
  zone.observe(1, true);
  EXPECT_DOUBLE_EQ(zone.mean(), 0.0);
  EXPECT_EQ(zone.peak(), 0u);
}

}  // namespace
}  // namespace framelens::app
