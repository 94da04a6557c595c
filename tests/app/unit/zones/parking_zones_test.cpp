// Parking zones: polygon tests, the zones file, the hysteresis and the history of a zone.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "zones/parking_zones.h"
#include "zones/zone_geometry.h"
#include "zones/zone_hysteresis.h"
#include "zones/zone_ledger.h"

namespace framelens::app {
namespace {

const Polygon kSquare = {{10, 10}, {30, 10}, {30, 30}, {10, 30}};  // 20 x 20
const Polygon kTriangle = {{0, 0}, {40, 0}, {0, 40}};              // area 800
const Polygon kConcave = {{0, 0},   {30, 0},  {30, 30}, {20, 30},
                          {20, 10}, {10, 10}, {10, 30}, {0, 30}};  // a U, area 700

TEST(ZoneGeometry, AreaAndPointTable) {
  EXPECT_DOUBLE_EQ(polygon_area(kSquare), 400.0);
  EXPECT_DOUBLE_EQ(polygon_area(kTriangle), 800.0);
  EXPECT_DOUBLE_EQ(polygon_area(kConcave), 700.0);
  struct Case {
    const Polygon* polygon;
    cv::Point2d point;
    bool inside;
  };
  const Case cases[] = {
      {&kSquare, {20, 20}, true},   {&kSquare, {5, 20}, false},    {&kSquare, {20, 35}, false},
      {&kTriangle, {10, 10}, true}, {&kTriangle, {25, 25}, false}, {&kConcave, {5, 20}, true},
      {&kConcave, {15, 20}, false}, {&kConcave, {25, 20}, true},   {&kConcave, {15, 5}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contains_point(*c.polygon, c.point), c.inside) << c.point;
  }
  EXPECT_EQ(bottom_centre(cv::Rect2d(10, 20, 30, 40)), cv::Point2d(25, 60));
}

TEST(ZoneGeometry, CoveredShareTable) {
  struct Case {
    const Polygon* polygon;
    cv::Rect2d box;
    double share;
  };
  const Case cases[] = {
      {&kSquare, {0, 0, 100, 100}, 1.0},   // the box holds the zone
      {&kSquare, {15, 15, 10, 10}, 0.25},  // inside the zone
      {&kSquare, {20, 0, 50, 50}, 0.5},    // the right half
      {&kSquare, {40, 40, 10, 10}, 0.0},   // apart
      {&kSquare, {30, 10, 10, 20}, 0.0},   // touching an edge
      {&kTriangle, {0, 0, 20, 20}, 0.5},   // 400 of 800
      {&kConcave, {10, 10, 10, 20}, 0.0},  // the gap of the U
      {&kConcave, {0, 0, 30, 10}, 300.0 / 700.0}, {&kSquare, {0, 0, 0, 50}, 0.0},  // an empty box
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(covered_share(*c.polygon, c.box), c.share, 1e-9) << c.box;
  }
}

TEST(ZoneRule, BottomCentreOrOverlap) {
  // A box whose bottom-centre is in the zone though it covers little of it, and one that
  // covers most of it with its bottom-centre below.
  const cv::Rect low_foot(18, 0, 4, 20);  // bottom-centre (20, 20), covers 4 x 10 of 400
  const cv::Rect over(5, 5, 30, 40);      // bottom-centre (20, 45), covers all
  EXPECT_TRUE(zone_taken(kSquare, {low_foot}, ZoneRule{}));
  EXPECT_FALSE(zone_taken(kSquare, {over}, ZoneRule{}));
  EXPECT_FALSE(zone_taken(kSquare, {low_foot}, ZoneRule{0.5}));
  EXPECT_TRUE(zone_taken(kSquare, {over}, ZoneRule{0.5}));
  EXPECT_TRUE(zone_taken(kSquare, {low_foot}, ZoneRule{0.1}));  // 40 / 400 = 0.1
  EXPECT_FALSE(zone_taken(kSquare, {}, ZoneRule{}));
}

TEST(ZoneHysteresis, ChangesOnlyAfterTheHold) {
  // One frame per 100 ms, hold 300 ms. Each row: frame's view, the state after it.
  struct Step {
    bool taken;
    ZoneState state;
    bool change;
  };
  const ZoneState U = ZoneState::unknown;
  const ZoneState F = ZoneState::free;
  const ZoneState O = ZoneState::occupied;
  const Step steps[] =
      {
          {false, U, false}, {false, U, false}, {false, U, false},
          {false, F, true},                                         // free held 300 ms
          {true, F, false},  {true, F, false},  {false, F, false},  // passing car
          {true, F, false},  {true, F, false},  {true, F, false},
          {true, O, true},    // parked for 300 ms
          {false, O, false},  // one missed frame
          {true, O, false},  {true, O, false},  {false, O, false},
          {false, O, false}, {false, O, false}, {false, F, true},  // gone for 300 ms
      };
  ZoneHysteresis zone(300.0);
  std::vector<ZoneChange> changes;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto change = zone.observe(static_cast<long long>(i), 100.0 * i, steps[i].taken);
    EXPECT_EQ(change.has_value(), steps[i].change) << "frame " << i;
    EXPECT_EQ(zone.state(), steps[i].state) << "frame " << i;
    if (change) changes.push_back(*change);
  }
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].from, ZoneState::unknown);
  EXPECT_EQ(changes[0].since_frame, 0);
  EXPECT_EQ(changes[1].from, ZoneState::free);
  EXPECT_EQ(changes[1].to, ZoneState::occupied);
  EXPECT_EQ(changes[1].since_frame, 7);
  EXPECT_EQ(changes[1].confirmed_frame, 10);
  EXPECT_DOUBLE_EQ(changes[1].since_ms, 700.0);
  EXPECT_DOUBLE_EQ(changes[1].confirmed_ms, 1000.0);
  EXPECT_EQ(changes[2].since_frame, 14);

  ZoneHysteresis immediate(0.0);
  ASSERT_TRUE(immediate.observe(0, 0.0, true));
  EXPECT_EQ(immediate.state(), ZoneState::occupied);
}

TEST(ZoneLedger, SharesAndSpans) {
  ZoneLedger ledger;
  for (int i = 0; i <= 10; ++i) ledger.frame_at(1000.0 * i);
  ledger.change(ZoneChange{ZoneState::unknown, ZoneState::free, 0.0, 3000.0, 0, 3});
  ledger.change(ZoneChange{ZoneState::free, ZoneState::occupied, 4000.0, 7000.0, 4, 7});
  const auto spans = ledger.spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].state, ZoneState::free);
  EXPECT_EQ(spans[0].end_ms, 4000.0);
  EXPECT_EQ(spans[1].state, ZoneState::occupied);
  EXPECT_EQ(spans[1].end_ms, 10000.0);
  EXPECT_DOUBLE_EQ(ledger.occupied_share(), 0.6);
  EXPECT_EQ(ledger.changes(), 1);

  ZoneLedger instant;
  instant.frame_at(0.0);
  EXPECT_EQ(instant.occupied_share(), 0.0);
  instant.change(ZoneChange{ZoneState::unknown, ZoneState::occupied, 0.0, 0.0, 0, 0});
  EXPECT_EQ(instant.occupied_share(), 1.0);
  EXPECT_EQ(instant.changes(), 0);
  EXPECT_TRUE(ZoneLedger().spans().empty());
}

TEST(ParkingZonesFile, ReadsPixelsAndFractions) {
  const ZonesByCamera zones = parse_parking_zones(R"({
    "1": {"zones": [{"name": "A1", "polygon": [[10, 10], [30, 10], [30, 30]]},
                    {"name": "A2", "polygon": [[40, 10], [60, 10], [60, 30], [40, 30]]}]},
    "7": {"units": "fractions", "zones": [{"name": "B", "polygon": [[0, 0], [0.5, 0], [0.5, 1]]}]}
  })");
  ASSERT_EQ(zones.size(), 2u);
  ASSERT_EQ(zones.at(1).size(), 2u);
  EXPECT_EQ(zones.at(1)[1].name, "A2");
  EXPECT_EQ(zones.at(1)[0].in_pixels(640, 480), zones.at(1)[0].polygon);
  const Polygon b = zones.at(7)[0].in_pixels(640, 480);
  EXPECT_EQ(b[2], cv::Point2d(320, 480));
}

TEST(ParkingZonesFile, NamesWhatIsWrong) {
  const std::pair<const char*, const char*> cases[] = {
      {"{", "not JSON"},
      {"[]", "keyed by camera id"},
      {R"({"one": {"zones": []}})", "must be a camera id"},
      {R"({"1": {"zones": []}})", "non-empty list"},
      {R"({"1": {"units": "inches", "zones": [{}]}})", "\"pixels\" or \"fractions\""},
      {R"({"1": {"zones": [{"polygon": [[0,0],[1,0],[1,1]]}]}})", "\"name\""},
      {R"({"1": {"zones": [{"name": "A", "polygon": [[0,0],[1,0]]}]}})", "3 to 1000"},
      {R"({"1": {"zones": [{"name": "A", "polygon": [[0,0],[1,0],["x",1]]}]}})", "two numbers"},
      {R"({"1": {"zones": [{"name": "A", "polygon": [[0,0],[1,0],[-1,1]]}]}})", "outside"},
      {R"({"1": {"units": "fractions", "zones": [{"name": "A", "polygon": [[0,0],[2,0],[1,1]]}]}})",
       "fractions lie in [0, 1]"},
      {R"({"1": {"zones": [{"name": "A", "polygon": [[0,0],[1,1],[2,2]]}]}})", "no area"},
      {R"({"1": {"zones": [{"name": "A", "polygon": [[0,0],[1,0],[1,1]]},
                           {"name": "A", "polygon": [[0,0],[1,0],[1,1]]}]}})",
       "used twice"},
  };
  for (const auto& [text, expected] : cases) {
    try {
      parse_parking_zones(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const ZoneFileError& error) {
      EXPECT_NE(std::string(error.what()).find(expected), std::string::npos)
          << text << ": " << error.what();
    }
  }
  EXPECT_THROW(load_parking_zones("/nonexistent/zones.json"), ZoneFileError);
}

}  // namespace
}  // namespace framelens::app
