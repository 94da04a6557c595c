#include "zones/line_crossing.h"

#include <cmath>

namespace framelens::app {

namespace {

double cross(const cv::Point2d& u, const cv::Point2d& v) {
  return u.x * v.y - u.y * v.x;
}

}  // namespace

const char* cross_direction_name(CrossDirection direction) {
  return direction == CrossDirection::in ? "in" : "out";
}

double signed_distance(const CountingLine& line, const cv::Point2d& point) {
  const cv::Point2d along = line.b - line.a;
  const double length = std::hypot(along.x, along.y);
  if (length <= 0.0) return 0.0;
  const double distance = cross(along, point - line.a) / length;
  const double in_side = cross(along, line.in_point - line.a);
  return in_side < 0.0 ? -distance : distance;
}

bool path_meets_segment(const CountingLine& line, const cv::Point2d& p, const cv::Point2d& q) {
  const cv::Point2d along = line.b - line.a;
  const cv::Point2d path = q - p;
  const double denominator = cross(path, along);
  if (denominator == 0.0) return false;  // parallel: along the line, or never meeting it
  // p + t * path == a + u * along
  const double t = cross(line.a - p, along) / denominator;
  const double u = cross(line.a - p, path) / denominator;
  return t >= 0.0 && t <= 1.0 && u > 0.0 && u < 1.0;
}

std::optional<CrossDirection> LineTrack::observe(const CountingLine& line,
                                                 const cv::Point2d& anchor) {
  const double distance = signed_distance(line, anchor);
  if (std::abs(distance) <= line.margin || distance == 0.0) return std::nullopt;
  const int side = distance > 0.0 ? 1 : -1;
  std::optional<CrossDirection> crossing;
  if (side_ != 0 && side != side_ && path_meets_segment(line, beyond_, anchor)) {
    crossing = side > 0 ? CrossDirection::in : CrossDirection::out;
  }
  side_ = side;
  beyond_ = anchor;
  return crossing;
}

}  // namespace framelens::app
