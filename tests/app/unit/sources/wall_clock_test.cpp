// Wall-clock times of frames as UTC ISO 8601 with milliseconds.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "sources/wall_clock.h"

namespace framelens::app {
namespace {

TEST(WallClock, WritesUtcWithMilliseconds) {
  struct Case {
    long long ms_since_epoch;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1798050813123LL, "2026-12-23T18:33:33.123Z"},
      {951782400999LL, "2000-02-29T00:00:00.999Z"},  // a leap day
      {4102444799001LL, "2099-12-31T23:59:59.001Z"},
      {-1, "1969-12-31T23:59:59.999Z"},  // before the epoch, milliseconds stay positive
  };
  for (const Case& c : cases) {
    const WallClock::time_point time{std::chrono::milliseconds(c.ms_since_epoch)};
    EXPECT_EQ(utc_iso8601(time), c.text) << c.ms_since_epoch;
  }
}

TEST(WallClock, TruncatesBelowTheMillisecond) {
  const WallClock::time_point time =
      WallClock::time_point(std::chrono::milliseconds(1500)) +
      std::chrono::duration_cast<WallClock::duration>(std::chrono::microseconds(999));
  EXPECT_EQ(utc_iso8601(time), "1970-01-01T00:00:01.500Z");
}

}  // namespace
}  // namespace framelens::app
