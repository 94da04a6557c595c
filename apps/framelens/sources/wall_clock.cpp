#include "sources/wall_clock.h"

#include <cstdio>
#include <ctime>

namespace framelens::app {

std::string utc_iso8601(WallClock::time_point time) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Whole seconds by flooring, so that times before 1970 keep a millisecond part in 0..999.
  long long ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  long long seconds = ms / 1000;
  long long millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm parts{};
#if defined(_WIN32)
  gmtime_s(&parts, &whole);
#else
  gmtime_r(&whole, &parts);
#endif
  char text[96];  // room for any int the fields could hold
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
  return text;
}

}  // namespace framelens::app
