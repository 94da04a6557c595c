// What a zones file may hold: the range of a point's coordinates in each unit, the zones a
// camera may have, the points of a polygon and the length of a name, with the checks that
// apply them. Every reader of a zones file uses these, so that the whole program agrees.
#ifndef FRAMELENS_APP_ZONE_BOUNDS_H
#define FRAMELENS_APP_ZONE_BOUNDS_H

#include <cstddef>
#include <optional>
#include <string>

namespace framelens::app {

// Pixel coordinates lie in [0, kLargestZonePixel]: far beyond any camera's frame, and small
// enough that every drawing and area computation stays exact in int and double.
inline constexpr double kLargestZonePixel = 1e6;
// Fractions of the frame's width and height lie in [0, 1].
inline constexpr double kLargestZoneFraction = 1.0;
// A parking lot's camera sees tens of bays; each zone costs work on every frame and a row of
// occupancy.png.
inline constexpr std::size_t kMostZonesPerCamera = 256;
inline constexpr std::size_t kMostZonePoints = 1000;
inline constexpr std::size_t kMostZoneNameLength = 64;

// Empty when the point (x, y) lies in the range of its units; else why not, e.g.
// "x = 3e+09 is outside 0 to 1000000 pixels".
std::optional<std::string> zone_point_problem(double x, double y, bool fractions);

// The camera id a key of the file names: its decimal digits exactly as the id is written
// ("7", "-1"); " 1", "+1" and "01" are no camera's key.
std::optional<int> zone_camera_id(const std::string& key);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_ZONE_BOUNDS_H
