#include "sources/wall_clock.h"

#include <cstdio>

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
  // The civil date from the day count (H. Hinnant's days_from_civil inverse): the C library's
  // gmtime refuses times before 1970 on Windows.
  long long days = seconds / 86400;
  long long second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    days -= 1;
  }
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long day_of_era = days - era * 146097;
  const long long year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const long long day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const long long shifted_month = (5 * day_of_year + 2) / 153;  // 0 is March
  const long long day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const long long month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  char text[96];  // room for any int the fields could hold
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", year, month,
                day, second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60, millis);
  return text;
}

}  // namespace framelens::app
