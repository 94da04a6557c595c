// The object zones file: zones with classes and anchors, lines with their in side and margin,
// and the file's mistakes, each refused with where it is.
#include <string>

#include <gtest/gtest.h>

#include "zones/object_zones.h"
#include "zones/zone_bounds.h"

namespace framelens::app {
namespace {

TEST(ObjectZonesFile, ReadsZonesAndLines) {
  const ObjectZonesByKey cameras = parse_object_zones(R"({
    "1": {"units": "fractions",
          "zones": [{"name": "hall", "polygon": [[0.1, 0.5], [0.6, 0.5], [0.6, 0.9]],
                     "classes": ["person", 2], "anchor": "center", "margin": 3}],
          "lines": [{"name": "door", "points": [[0.5, 0.2], [0.5, 0.8]], "in": [0.9, 0.5],
                     "margin": 6}]},
    "lobby": {"lines": [{"name": "gate", "points": [[10, 10], [10, 90]], "in": [0, 50]}]}})");
  ASSERT_EQ(cameras.size(), 2u);
  const CameraObjectZones& one = cameras.at("1");
  ASSERT_EQ(one.zones.size(), 1u);
  EXPECT_EQ(one.zones[0].area.name, "hall");
  EXPECT_EQ(one.zones[0].classes, (ClassSet{0, 2}));
  EXPECT_EQ(one.zones[0].anchor, Anchor::centre);
  EXPECT_DOUBLE_EQ(one.zones[0].margin, 3.0);
  EXPECT_EQ(one.zones[0].area.in_pixels(200, 100)[1], cv::Point2d(120, 50));
  ASSERT_EQ(one.lines.size(), 1u);
  const CountingLine door = one.lines[0].in_pixels(200, 100);
  EXPECT_EQ(door.a, cv::Point2d(100, 20));
  EXPECT_EQ(door.in_point, cv::Point2d(180, 50));
  EXPECT_DOUBLE_EQ(door.margin, 6.0);
  const LineSpec& gate = cameras.at("lobby").lines.at(0);
  EXPECT_DOUBLE_EQ(gate.margin, kDefaultLineMargin);
  EXPECT_TRUE(gate.classes.empty());
  EXPECT_EQ(gate.in_pixels(640, 480).b, cv::Point2d(10, 90));  // pixels stay as given
}

TEST(ObjectZonesFile, ZonesAndLinesShareTheCameraCap) {
  std::string lines;
  for (std::size_t i = 0; i < kMostZonesPerCamera; ++i) {
    lines += std::string(i == 0 ? "" : ",") + R"({"name": "l)" + std::to_string(i) +
             R"(", "points": [[0, 0], [10, 0]], "in": [5, 5]})";
  }
  const std::string zone = R"({"name": "z", "polygon": [[0, 0], [9, 0], [0, 9]]})";
  EXPECT_NO_THROW(parse_object_zones(R"({"1": {"lines": [)" + lines + "]}}"));
  try {
    parse_object_zones(R"({"1": {"zones": [)" + zone + R"(], "lines": [)" + lines + "]}}");
    ADD_FAILURE() << "one more than the cap was accepted";
  } catch (const ZoneFileError& error) {
    EXPECT_NE(std::string(error.what()).find("more than 256"), std::string::npos) << error.what();
  }
}

TEST(ObjectZonesFile, MistakesTable) {
  struct Case {
    const char* json;
    const char* message_part;
  };
  const Case cases[] = {
      {R"({"1": {}})", "at least one of \"zones\" and \"lines\""},
      {R"({"1": {"zones": [{"name": "a", "polygon": [[0, 0], [9, 0], [0, 9]],
                            "classes": ["persn"]}]}})",
       "nearest names are \"person\""},
      {R"({"1": {"zones": [{"name": "a", "polygon": [[0, 0], [9, 0], [0, 9]],
                            "anchor": "top"}]}})",
       "\"anchor\""},
      {R"({"1": {"zones": [{"name": "a", "polygon": [[0, 0], [9, 0], [0, 9]], "margin": "2"}]}})",
       "\"margin\" is a distance"},
      {R"({"1": {"zones": [{"name": "a", "polygon": [[0, 0], [9, 0], [0, 9]], "colour": 1}]}})",
       "unknown key \"colour\""},
      {R"({"1": {"zones": [{"name": "a", "polygon": [[0, 0], [9, 0]]}]}})", "\"polygon\""},
      {R"({"1": {"units": "fractions",
                 "zones": [{"name": "a", "polygon": [[0, 0], [1.5, 0], [0, 1]]}]}})",
       "x = 1.5 is outside 0 to 1"},
      {R"({"1": {"lines": [{"name": "l", "points": [[0, 0]], "in": [5, 5]}]}})", "two [x, y]"},
      {R"({"1": {"lines": [{"name": "l", "points": [[0, 0], [10, 0]]}]}})", "\"in\" must be"},
      {R"({"1": {"lines": [{"name": "l", "points": [[0, 0], [10, 0]], "in": [20, 0]}]}})",
       "must lie off the line"},
      {R"({"1": {"lines": [{"name": "l", "points": [[0, 0], [10, 0]], "in": [5, 5],
                            "margin": -1}]}})",
       "\"margin\""},
      {R"({"1": {"lines": [{"name": "l", "points": [[0, 0], [10, -1]], "in": [5, 5]}]}})",
       "y = -1 is outside 0 to 1000000 pixels"},
      {R"({"1": {"lines": [{"name": "l", "points": [[0, 0], [10, 0]], "in": [5, 2e6]}]}})",
       "outside 0 to 1000000 pixels"},
      {R"({" 1": {"lines": [{"name": "l", "points": [[0, 0], [10, 0]], "in": [5, 5]}]}})",
       "a camera id (digits only) or a camera's name"},
      {R"({"1": {"lines": []}, "1": {"zones": []}})", "appears twice"},
      {R"({"1": {"zones": [{"name": "x", "polygon": [[0, 0], [9, 0], [0, 9]]}],
                 "lines": [{"name": "x", "points": [[0, 0], [10, 0]], "in": [5, 5]}]}})",
       "used twice"},
      {R"({"1": {"zones": [], "extra": 1}})", "unknown key \"extra\""},
      {R"([1])", "keyed by camera"},
  };
  for (const Case& c : cases) {
    try {
      parse_object_zones(c.json);
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const ZoneFileError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace framelens::app
