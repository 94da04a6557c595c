#include "components/tracking/track_ids.h"

#include <algorithm>
#include <cmath>

namespace framelens {

namespace {

struct Pair {
  double distance;
  std::size_t box;
  unsigned int id;
};

double centre_distance(const bbox_t& a, const bbox_t& b) {
  const double dx = (a.x + a.width / 2.0) - (b.x + b.width / 2.0);
  const double dy = (a.y + a.height / 2.0) - (b.y + b.height / 2.0);
  return std::hypot(dx, dy);
}

}  // namespace

std::vector<bbox_t> assign_track_ids(std::vector<bbox_t> boxes, const TrackHistory& history,
                                     std::size_t window, double max_dist, unsigned int& next_id) {
  std::vector<bool> has_id(boxes.size(), false);
  std::vector<unsigned int> taken;
  std::vector<Pair> pairs;
  auto is_taken = [&](unsigned int id) {
    return std::find(taken.begin(), taken.end(), id) != taken.end();
  };

  const std::size_t frames = std::min(window, history.size());
  for (std::size_t back = 0; back < frames; ++back) {
    const std::vector<bbox_t>& earlier = history[history.size() - 1 - back];
    pairs.clear();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      if (has_id[i]) continue;
      for (const bbox_t& old : earlier) {
        if (old.class_id != boxes[i].class_id || old.track_id == 0 || is_taken(old.track_id)) {
          continue;
        }
        const double distance = centre_distance(boxes[i], old);
        if (distance < max_dist) pairs.push_back({distance, i, old.track_id});
      }
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& a, const Pair& b) { return a.distance < b.distance; });
    for (const Pair& pair : pairs) {
      if (has_id[pair.box] || is_taken(pair.id)) continue;
      boxes[pair.box].track_id = pair.id;
      has_id[pair.box] = true;
      taken.push_back(pair.id);
    }
  }

  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (has_id[i]) continue;
    if (next_id == 0) next_id = 1;  // 0 means "no id"; skip it should the counter ever wrap
    boxes[i].track_id = next_id++;
  }
  return boxes;
}

void remember_frame(TrackHistory& history, const std::vector<bbox_t>& boxes, std::size_t window) {
  history.push_back(boxes);
  while (history.size() > window) history.pop_front();
}

}  // namespace framelens
