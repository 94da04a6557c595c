// Where the labels of an annotated frame go: inside the frame, and where there is room, not on
// top of each other.
#ifndef FRAMELENS_APP_LABEL_LAYOUT_H
#define FRAMELENS_APP_LABEL_LAYOUT_H

#include <vector>

#include <opencv2/core/types.hpp>

namespace framelens::app {

struct LabelRequest {
  cv::Rect box;   // what the label names
  cv::Size size;  // the label's band
};

// Moves rect into a frame of frame_size: in at the right and bottom edges first, then at the
// left and top, so that a label wider than the frame still starts at its left edge.
cv::Rect fit_inside(cv::Rect rect, cv::Size frame_size);

// Places each label, in order, at the first of three places (each moved inside the frame) that
// no label placed before covers: above its box, below it, inside its top. Where all three are
// covered, the one overlapping the least, in that order of preference.
std::vector<cv::Rect> place_labels(const std::vector<LabelRequest>& labels, cv::Size frame_size);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_LABEL_LAYOUT_H
