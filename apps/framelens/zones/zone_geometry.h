// Plane geometry for parking zones: polygons in frame pixels against vehicle boxes.
#ifndef FRAMELENS_APP_ZONE_GEOMETRY_H
#define FRAMELENS_APP_ZONE_GEOMETRY_H

#include <vector>

#include <opencv2/core/types.hpp>

namespace framelens::app {

using Polygon = std::vector<cv::Point2d>;

// Area by the shoelace formula (either winding).
double polygon_area(const Polygon& polygon);

// Whether the point lies inside the polygon (even-odd rule; points on an edge may fall either
// way, which is immaterial for a box's bottom-centre).
bool contains_point(const Polygon& polygon, const cv::Point2d& point);

// The share of the polygon's area that the box covers, in [0, 1]: the polygon is clipped to the
// box (Sutherland-Hodgman; exact, as the box is convex). 0 for a degenerate polygon.
double covered_share(const Polygon& polygon, const cv::Rect2d& box);

// The middle of the box's bottom edge: where a vehicle stands on the ground.
cv::Point2d bottom_centre(const cv::Rect2d& box);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_ZONE_GEOMETRY_H
