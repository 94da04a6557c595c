#include "components/tracking/track_bookkeeping.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace framelens {

namespace {

float finite_or_zero(float value) {
  return std::isfinite(value) ? value : 0.0f;
}

// Clips the span [low, high] to [0, limit] and writes it as a rounded start and length.
void clip_span(float low, float high, float limit, unsigned int& start, unsigned int& length) {
  const float clipped_low = std::clamp(low, 0.0f, limit);
  const float clipped_high = std::clamp(high, clipped_low, limit);
  const long first = std::lround(clipped_low);
  const long last = std::lround(clipped_high);
  start = static_cast<unsigned int>(first);
  length = static_cast<unsigned int>(std::max(0L, last - first));
}

}  // namespace

cv::Point2f box_centre(const bbox_t& box) {
  return {static_cast<float>(box.x) + 0.5f * static_cast<float>(box.width),
          static_cast<float>(box.y) + 0.5f * static_cast<float>(box.height)};
}

void append_flow_points(const bbox_t& box, cv::Size frame, std::vector<cv::Point2f>& points) {
  const float max_x = static_cast<float>(std::max(frame.width - 1, 0));
  const float max_y = static_cast<float>(std::max(frame.height - 1, 0));
  for (int row = 0; row < kFlowGridSide; ++row) {
    const float fy = static_cast<float>(row + 1) / static_cast<float>(kFlowGridSide + 1);
    const float y = static_cast<float>(box.y) + fy * static_cast<float>(box.height);
    for (int column = 0; column < kFlowGridSide; ++column) {
      const float fx = static_cast<float>(column + 1) / static_cast<float>(kFlowGridSide + 1);
      const float x = static_cast<float>(box.x) + fx * static_cast<float>(box.width);
      points.emplace_back(std::clamp(x, 0.0f, max_x), std::clamp(y, 0.0f, max_y));
    }
  }
}

float median_in_place(float* first, float* last) {
  const std::ptrdiff_t count = last - first;
  float* middle = first + count / 2;
  std::nth_element(first, middle, last);
  if (count % 2 == 1) return *middle;
  const float below = *std::max_element(first, middle);
  return 0.5f * (below + *middle);
}

std::optional<bbox_t> moved_box_in_frame(const bbox_t& box, float dx, float dy, cv::Size frame) {
  const float left = static_cast<float>(box.x) + dx;
  const float top = static_cast<float>(box.y) + dy;
  const float right = left + static_cast<float>(box.width);
  const float bottom = top + static_cast<float>(box.height);
  const float width_limit = static_cast<float>(frame.width);
  const float height_limit = static_cast<float>(frame.height);
  if (!std::isfinite(left) || !std::isfinite(top) || right < 0.0f || bottom < 0.0f ||
      left > width_limit || top > height_limit) {
    return std::nullopt;
  }
  bbox_t moved = box;
  clip_span(left, right, width_limit, moved.x, moved.width);
  clip_span(top, bottom, height_limit, moved.y, moved.height);
  return moved;
}

void set_box_from_estimate(bbox_t& box, float cx, float cy, float width, float height,
                           int max_width, int max_height) {
  const float w = std::max(finite_or_zero(width), 0.0f);
  const float h = std::max(finite_or_zero(height), 0.0f);
  const float left = finite_or_zero(cx) - 0.5f * w;
  const float top = finite_or_zero(cy) - 0.5f * h;
  clip_span(left, left + w, static_cast<float>(std::max(max_width, 0)), box.x, box.width);
  clip_span(top, top + h, static_cast<float>(std::max(max_height, 0)), box.y, box.height);
}

void CentreMatcher::match(const std::vector<MatchItem>& boxes, const std::vector<MatchItem>& tracks,
                          float max_distance, std::vector<int>& track_of_box) {
  track_of_box.assign(boxes.size(), -1);
  track_taken_.assign(tracks.size(), 0);
  pairs_.clear();
  if (!(max_distance >= 0.0f)) return;
  const float limit = max_distance * max_distance;
  for (int b = 0; b < static_cast<int>(boxes.size()); ++b) {
    for (int t = 0; t < static_cast<int>(tracks.size()); ++t) {
      if (boxes[b].class_id != tracks[t].class_id) continue;
      const cv::Point2f offset = boxes[b].centre - tracks[t].centre;
      const float distance_squared = offset.x * offset.x + offset.y * offset.y;
      if (distance_squared <= limit) pairs_.push_back({distance_squared, b, t});
    }
  }
  std::sort(pairs_.begin(), pairs_.end(), [](const Pair& a, const Pair& b) {
    return std::tie(a.distance_squared, a.box, a.track) <
           std::tie(b.distance_squared, b.box, b.track);
  });
  for (const Pair& pair : pairs_) {
    if (track_of_box[pair.box] >= 0 || track_taken_[pair.track]) continue;
    track_of_box[pair.box] = pair.track;
    track_taken_[pair.track] = 1;
  }
}

}  // namespace framelens
