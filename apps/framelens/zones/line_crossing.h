// Counting lines: a segment with an "in" side, and the rule that says when a track's anchor
// crossed it. Pure geometry and bookkeeping, in frame pixels.
#ifndef FRAMELENS_APP_ZONES_LINE_CROSSING_H
#define FRAMELENS_APP_ZONES_LINE_CROSSING_H

#include <optional>

#include <opencv2/core/types.hpp>

namespace framelens::app {

struct CountingLine {
  cv::Point2d a;
  cv::Point2d b;
  cv::Point2d in_point;  // any point on the "in" side, off the line
  // A track has reached a side only once its anchor lies this far (pixels) from the line;
  // an anchor nearer than that keeps the side it had, so jitter on the line never counts.
  double margin = 0.0;
};

enum class CrossDirection { in, out };

const char* cross_direction_name(CrossDirection direction);

// The point's distance from the line's infinite extension, positive on the "in" side, negative
// on the other; 0 for a line whose two points coincide.
double signed_distance(const CountingLine& line, const cv::Point2d& point);

// Whether the straight path from p to q meets the segment a-b itself (not only its extension).
// Paths that only touch an end point or run along the line do not.
bool path_meets_segment(const CountingLine& line, const cv::Point2d& p, const cv::Point2d& q);

// One track against one line. The track's side is where its anchor last lay beyond the margin;
// a crossing is counted when the anchor reaches the other side beyond the margin and the path
// from where it last was beyond the margin to where it is now meets the segment. A track that
// passes around an end of the segment changes side without a crossing.
class LineTrack {
 public:
  // The anchor of one sighting; returns the crossing this sighting completes, if any.
  std::optional<CrossDirection> observe(const CountingLine& line, const cv::Point2d& anchor);

 private:
  int side_ = 0;        // +1 in, -1 out, 0 not yet beyond the margin on either side
  cv::Point2d beyond_;  // where the anchor last lay beyond the margin
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_ZONES_LINE_CROSSING_H
