// Drawing object zones and counting lines with their counts on an annotated frame.
#ifndef FRAMELENS_APP_OUTPUTS_COUNT_DRAWING_H
#define FRAMELENS_APP_OUTPUTS_COUNT_DRAWING_H

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "frames/frame_result.h"

namespace framelens::app {

// The labels drawn: "hall: 3" for a zone, "door in 4 / out 1" for a line.
std::string object_zone_label(const ObjectZoneView& zone);
std::string line_label(const LineView& line);

// Zones outlined in cyan with their count; lines in magenta with an arrow towards the "in"
// side and their totals.
void draw_counts(cv::Mat& canvas, const std::vector<ObjectZoneView>& zones,
                 const std::vector<LineView>& lines);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_OUTPUTS_COUNT_DRAWING_H
