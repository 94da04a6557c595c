// Pure pieces of the two box trackers: where the flow tracker samples a box, how it turns point
// shifts into one box shift, how moved or estimated boxes are kept well formed in unsigned
// pixels, and the greedy nearest-centre matching of the Kalman tracker.
#ifndef FRAMELENS_COMPONENTS_TRACK_BOOKKEEPING_H
#define FRAMELENS_COMPONENTS_TRACK_BOOKKEEPING_H

#include <optional>
#include <vector>

#include <opencv2/core/types.hpp>

#include "components/boxes/bbox.h"

namespace framelens {

// Centre of a box in frame pixels.
cv::Point2f box_centre(const bbox_t& box);

// The flow tracker follows a 3 x 3 grid per box, at a quarter, half and three quarters of its
// width and height: the centre itself plus eight points well inside the box, so that a few
// points on the background or on a flat patch do not decide the shift.
constexpr int kFlowGridSide = 3;
constexpr int kFlowPointsPerBox = kFlowGridSide * kFlowGridSide;

// Appends the kFlowPointsPerBox grid points of box, each clamped into a frame of size frame.
void append_flow_points(const bbox_t& box, cv::Size frame, std::vector<cv::Point2f>& points);

// Median of [first, last), which must not be empty; reorders the range. An even count gives the
// mean of the two middle values.
float median_in_place(float* first, float* last);

// box shifted by (dx, dy) and clipped to a frame of size frame, corners rounded to the nearest
// pixel; every other field kept. Empty when the shifted box lies wholly outside the frame.
std::optional<bbox_t> moved_box_in_frame(const bbox_t& box, float dx, float dy, cv::Size frame);

// Sets x, y, width and height of box from a centre and size estimate, clipped to
// [0, max_width] x [0, max_height] and rounded to the nearest pixel; a negative or non-finite
// size counts as 0, a non-finite centre as 0.
void set_box_from_estimate(bbox_t& box, float cx, float cy, float width, float height,
                           int max_width, int max_height);

// One thing to match: its centre and its class.
struct MatchItem {
  cv::Point2f centre;
  unsigned int class_id = 0;
};

// Greedy nearest-centre matching: among all pairs of a box and a track of the same class whose
// centres lie at most max_distance apart, the closest pair is matched first (ties: lower box,
// then lower track index), then the closest pair of what is left, and so on. Each box and each
// track is matched at most once. Keeps its scratch space across calls.
class CentreMatcher {
 public:
  // track_of_box[i] becomes the index into tracks matched to boxes[i], or -1.
  void match(const std::vector<MatchItem>& boxes, const std::vector<MatchItem>& tracks,
             float max_distance, std::vector<int>& track_of_box);

 private:
  struct Pair {
    float distance_squared;
    int box;
    int track;
  };
  std::vector<Pair> pairs_;
  std::vector<char> track_taken_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_TRACK_BOOKKEEPING_H
