// Wall-clock times of frames, written as UTC ISO 8601 with milliseconds.
#ifndef FRAMELENS_APP_WALL_CLOCK_H
#define FRAMELENS_APP_WALL_CLOCK_H

#include <chrono>
#include <string>

namespace framelens::app {

using WallClock = std::chrono::system_clock;

// "2026-12-23T18:33:33.123Z": milliseconds truncated, so a time never reads as later than it is.
std::string utc_iso8601(WallClock::time_point time);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_WALL_CLOCK_H
