/*
 * Checks single values of a zones file, a point's coordinates and a camera's key, and hands the
 * verdict back as an optional instead of throwing, so that the caller can add the place to the
 * message.
 */
#include "zones/zone_bounds.h"

#include <cmath>
#include <limits>
#include <sstream>

namespace framelens::app {

namespace {

std::string number_text(double value) {
  std::ostringstream text;
  // Enough digits to tell neighbouring doubles apart; at the default six, a value just above 1
  // would print as "1 is outside 0 to 1".
  text.precision(std::numeric_limits<double>::max_digits10);
  text << value;
  return text.str();
}

}  // namespace

std::optional<std::string> zone_point_problem(double x, double y, bool fractions) {
  const double largest = fractions ? kLargestZoneFraction : kLargestZonePixel;
  const char* units = fractions ? " (fractions of the frame)" : " pixels";
  for (const auto& [axis, value] : {std::pair<const char*, double>{"x", x}, {"y", y}}) {
    // NaN fails both comparisons, so only the isfinite test catches it.
    if (!std::isfinite(value) || value < 0.0 || value > largest) {
      return std::string(axis) + " = " + number_text(value) + " is outside 0 to " +
             number_text(largest) + units;
    }
  }
  return std::nullopt;
}

std::optional<int> zone_camera_id(const std::string& key) {
  std::size_t used = 0;
  int id = 0;
  try {
    id = std::stoi(key, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // stoi stops at the first character it cannot use, so "7x" gives 7 with used = 1 and fails here;
  // writing the id back catches spaces, plus signs and leading zeros.
  if (used != key.size() || std::to_string(id) != key) return std::nullopt;
  return id;
}

}  // namespace framelens::app
