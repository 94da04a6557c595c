/*
 * Measures polygons and tests them against points and boxes. covered_share cuts the polygon by the
 * box's four sides in turn, each clip_edge pass working on the result of the one before, and
 * compares the remaining area with the whole. Polygons close themselves: the last point joins the
 * first, which is not repeated.
 */
#include "zones/zone_geometry.h"

#include <algorithm>
#include <cmath>

namespace framelens::app {

double polygon_area(const Polygon& polygon) {
  double twice = 0.0;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const cv::Point2d& a = polygon[i];
    const cv::Point2d& b = polygon[(i + 1) % polygon.size()];
    twice += a.x * b.y - b.x * a.y;
  }
  return std::abs(twice) / 2.0;
}

bool contains_point(const Polygon& polygon, const cv::Point2d& point) {
  bool inside = false;
  // j trails i by one and starts at the last point, so the closing edge is tested first. With no
  // points the loop body never runs and the answer is false.
  for (std::size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    const cv::Point2d& a = polygon[i];
    const cv::Point2d& b = polygon[j];
    // Counts the edges crossed by a ray towards larger x. An edge counts when exactly one end has
    // y above the point's, so a vertex shared by two edges is not counted twice on a plain
    // crossing, and a horizontal edge is skipped before the division by b.y - a.y. In the square
    // (0,0) to (4,4), the ray from (1,2) crosses only the side at x = 4: one flip, inside.
    if ((a.y > point.y) != (b.y > point.y) &&
        point.x < (b.x - a.x) * (point.y - a.y) / (b.y - a.y) + a.x) {
      inside = !inside;
    }
  }
  return inside;
}

namespace {

// Keeps the part of the polygon on the inner side of one edge of the box: inside(p) says
// whether p is on that side, cross(a, b) where segment a-b meets the edge.
template <typename Inside, typename Cross>
Polygon clip_edge(const Polygon& polygon, Inside inside, Cross cross) {
  Polygon out;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const cv::Point2d& current = polygon[i];
    const cv::Point2d& previous = polygon[(i + polygon.size() - 1) % polygon.size()];
    const bool current_in = inside(current);
    const bool previous_in = inside(previous);
    if (current_in) {
      // On the way in, the crossing goes before the current point; the output keeps the outline's
      // order, which polygon_area relies on.
      if (!previous_in) out.push_back(cross(previous, current));
      out.push_back(current);
    } else if (previous_in) {
      out.push_back(cross(previous, current));
    }
  }
  return out;
}

cv::Point2d at_x(const cv::Point2d& a, const cv::Point2d& b, double x) {
  // clip_edge calls this only for ends on different sides of x, so b.x - a.x is not zero.
  const double t = (x - a.x) / (b.x - a.x);
  return {x, a.y + t * (b.y - a.y)};
}

cv::Point2d at_y(const cv::Point2d& a, const cv::Point2d& b, double y) {
  const double t = (y - a.y) / (b.y - a.y);
  return {a.x + t * (b.x - a.x), y};
}

}  // namespace

// For the zone (0,0) to (4,4) and a box at x = 2, y = 0 of size 4x4, the left cut leaves an area
// of 8 out of 16, and the share is 0.5.
double covered_share(const Polygon& polygon, const cv::Rect2d& box) {
  const double area = polygon_area(polygon);
  if (polygon.size() < 3 || area <= 0.0 || box.width <= 0.0 || box.height <= 0.0) return 0.0;
  const double left = box.x;
  const double right = box.x + box.width;
  const double top = box.y;
  const double bottom = box.y + box.height;
  Polygon clipped = polygon;
  clipped = clip_edge(
      clipped, [&](const cv::Point2d& p) { return p.x >= left; },
      [&](const cv::Point2d& a, const cv::Point2d& b) { return at_x(a, b, left); });
  clipped = clip_edge(
      clipped, [&](const cv::Point2d& p) { return p.x <= right; },
      [&](const cv::Point2d& a, const cv::Point2d& b) { return at_x(a, b, right); });
  clipped = clip_edge(
      clipped, [&](const cv::Point2d& p) { return p.y >= top; },
      [&](const cv::Point2d& a, const cv::Point2d& b) { return at_y(a, b, top); });
  clipped = clip_edge(
      clipped, [&](const cv::Point2d& p) { return p.y <= bottom; },
      [&](const cv::Point2d& a, const cv::Point2d& b) { return at_y(a, b, bottom); });
  if (clipped.size() < 3) return 0.0;
  // The clamp absorbs rounding that could put a fully covered polygon slightly above 1.
  return std::clamp(polygon_area(clipped) / area, 0.0, 1.0);
}

cv::Point2d bottom_centre(const cv::Rect2d& box) {
  return {box.x + box.width / 2.0, box.y + box.height};
}

}  // namespace framelens::app
