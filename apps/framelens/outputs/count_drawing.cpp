/*
 * Paints object zones and counting lines with their current counts straight onto the canvas it is
 * given. draw_counts() goes through the zones first and the lines second, so lines and their
 * labels lie on top where they meet. Points stay in floating point until the drawing call and are
 * rounded only there, which keeps the arrow's direction exact. The label texts come from functions
 * of their own, usable without a canvas.
 */
#include "outputs/count_drawing.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace framelens::app {

namespace {

const cv::Scalar kZoneColour(230, 200, 0);  // cyan (BGR)
const cv::Scalar kLineColour(200, 0, 200);  // magenta
const cv::Scalar kTextColour(255, 255, 255);

cv::Point rounded(const cv::Point2d& point) {
  return {cvRound(point.x), cvRound(point.y)};
}

// A label on a band of the item's colour, with its top-left corner at `at` (kept inside).
void draw_label(cv::Mat& canvas, const std::string& text, cv::Point at, const cv::Scalar& colour) {
  const double scale = std::clamp(std::min(canvas.cols, canvas.rows) / 900.0 * 0.55, 0.4, 1.2);
  int baseline = 0;
  const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
  const int width = size.width + 6;
  const int height = size.height + baseline + 4;
  // The inner max keeps the upper bound from going below 0 when the label is wider than the
  // canvas; std::clamp is undefined for reversed bounds. Such a label starts at the left edge and
  // runs out on the right.
  at.x = std::clamp(at.x, 0, std::max(canvas.cols - width, 0));
  at.y = std::clamp(at.y, 0, std::max(canvas.rows - height, 0));
  cv::rectangle(canvas, cv::Rect(at.x, at.y, width, height), colour, cv::FILLED);
  cv::putText(canvas, text, cv::Point(at.x + 3, at.y + height - baseline - 2),
              cv::FONT_HERSHEY_SIMPLEX, scale, kTextColour, 1, cv::LINE_AA);
}

}  // namespace

std::string object_zone_label(const ObjectZoneView& zone) {
  return zone.name + ": " + std::to_string(zone.count);
}

std::string line_label(const LineView& line) {
  return line.name + " in " + std::to_string(line.in) + " / out " + std::to_string(line.out);
}

void draw_counts(cv::Mat& canvas, const std::vector<ObjectZoneView>& zones,
                 const std::vector<LineView>& lines) {
  for (const ObjectZoneView& zone : zones) {
    std::vector<cv::Point> outline;
    for (const cv::Point2d& point : zone.polygon) outline.push_back(rounded(point));
    // A zone without points has no box to hang a label on, so it is skipped whole.
    if (outline.empty()) continue;
    cv::polylines(canvas, std::vector<std::vector<cv::Point>>{outline}, true, kZoneColour, 2,
                  cv::LINE_AA);
    const cv::Rect box = cv::boundingRect(outline);
    draw_label(canvas, object_zone_label(zone), {box.x, box.y + 2}, kZoneColour);
  }
  for (const LineView& view : lines) {
    const CountingLine& line = view.line;
    cv::line(canvas, rounded(line.a), rounded(line.b), kLineColour, 2, cv::LINE_AA);
    // An arrow from the middle of the line towards its "in" side.
    const cv::Point2d middle = (line.a + line.b) * 0.5;
    const cv::Point2d along = line.b - line.a;
    const double length = std::hypot(along.x, along.y);
    // A line whose ends coincide has no direction, and dividing by its length would give no usable
    // normal. It gets no arrow but keeps its label.
    if (length > 0.0) {
      cv::Point2d normal(-along.y / length, along.x / length);
      // One of the two normals is picked by testing a point one pixel off the middle; the "in"
      // side is where signed_distance() is not negative. For a line from (0, 0) to (100, 0) the
      // normal starts as (0, 1), and the arrow is 100 / 4 = 25 pixels long.
      if (signed_distance(line, middle + normal) < 0.0) normal = -normal;
      const double arrow = std::clamp(length / 4.0, 10.0, 40.0);
      cv::arrowedLine(canvas, rounded(middle), rounded(middle + normal * arrow), kLineColour, 2,
                      cv::LINE_AA, 0, 0.3);
    }
    draw_label(canvas, line_label(view), rounded(middle) + cv::Point(4, 4), kLineColour);
  }
}

}  // namespace framelens::app
