#include "components/boxes/nms.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace framelens {

float intersection_over_union(const cv::Rect2f& a, const cv::Rect2f& b) {
  const float left = std::max(a.x, b.x);
  const float top = std::max(a.y, b.y);
  const float right = std::min(a.x + a.width, b.x + b.width);
  const float bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return 0.0f;
  const float intersection = (right - left) * (bottom - top);
  const float united = a.area() + b.area() - intersection;
  return united > 0.0f ? intersection / united : 0.0f;
}

namespace {

// Corner, size and far edges all finite: the spatial index files boxes by their centres, and a
// box whose far edge lies beyond the float range has no centre a cell can be worked out from.
bool finite_box(const cv::Rect2f& box) {
  return std::isfinite(box.x) && std::isfinite(box.y) && std::isfinite(box.width) &&
         std::isfinite(box.height) && std::isfinite(box.x + box.width) &&
         std::isfinite(box.y + box.height);
}

// The greedy pass comparing each candidate with every kept box of its class: used for small sets
// and for inputs the spatial index cannot order (undefined edges, or a negative threshold, under
// which even boxes that do not touch suppress each other).
std::vector<int> compare_all(const std::vector<int>& order, const std::vector<cv::Rect2f>& boxes,
                             float iou_threshold, const std::vector<int>* class_ids,
                             std::size_t max_keep) {
  std::vector<int> kept;
  for (int candidate : order) {
    if (kept.size() >= max_keep) break;
    bool suppressed = false;
    for (int survivor : kept) {
      if (class_ids && (*class_ids)[candidate] != (*class_ids)[survivor]) continue;
      if (intersection_over_union(boxes[candidate], boxes[survivor]) > iou_threshold) {
        suppressed = true;
        break;
      }
    }
    if (!suppressed) kept.push_back(candidate);
  }
  return kept;
}

// Maps class ids to 0, 1, ... in order of first use: small ids (all that detectors give) through
// a table, others through a map.
class DenseClasses {
 public:
  int operator()(int class_id) {
    if (class_id >= 0 && class_id < kTable) {
      int& slot = table_[static_cast<std::size_t>(class_id)];
      if (slot < 0) slot = next_++;
      return slot;
    }
    const auto found = others_.find(class_id);
    if (found != others_.end()) return found->second;
    others_.emplace(class_id, next_);
    return next_++;
  }

 private:
  static constexpr int kTable = 1024;
  std::vector<int> table_ = std::vector<int>(kTable, -1);
  std::unordered_map<int, int> others_;
  int next_ = 0;
};

// Open-addressing table from a grid cell of one class to the newest kept box whose centre lies
// in it. The table never holds more cells than there are boxes, so it never fills up.
class CellTable {
 public:
  explicit CellTable(std::size_t boxes) {
    std::size_t capacity = 16;
    while (capacity < 2 * boxes) capacity *= 2;
    keys_.assign(capacity, kEmpty);
    heads_.assign(capacity, -1);
    mask_ = capacity - 1;
  }
  // The slot of key, claimed for it if it was free.
  int& head(std::uint64_t key) {
    std::size_t slot = (key * 0x9E3779B97F4A7C15ull >> 20) & mask_;
    while (keys_[slot] != key && keys_[slot] != kEmpty) slot = (slot + 1) & mask_;
    keys_[slot] = key;
    return heads_[slot];
  }
  int find(std::uint64_t key) const {
    std::size_t slot = (key * 0x9E3779B97F4A7C15ull >> 20) & mask_;
    while (keys_[slot] != key) {
      if (keys_[slot] == kEmpty) return -1;
      slot = (slot + 1) & mask_;
    }
    return heads_[slot];
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  std::vector<std::uint64_t> keys_;
  std::vector<int> heads_;
  std::size_t mask_ = 0;
};

// Grid coordinate of a position, clamped to 16 bits. Clamping keeps the mapping monotonic, so a
// range of positions still maps onto the range of cells between the cells of its ends.
int grid_coordinate(float position, double per_cell) {
  const double c = std::floor(static_cast<double>(position) * per_cell);
  return static_cast<int>(std::clamp(c, -32768.0, 32767.0));
}

// How far apart the centres of the candidate and a kept box of the same class can lie along one
// axis when the kept box suppresses it: side is the candidate's extent on that axis, largest
// the largest extent of the class's kept boxes. Overlapping boxes have centres closer than half
// the sum of their sides s and k, and an IoU above t needs their overlap on the axis to exceed
// t * max(s, k) (the intersection is at most that overlap times either box's other side), so
// the distance is below (s + k) / 2 - t * max(s, k), with k below s / t. That is greatest for
// k = s or for the largest k.
float reach(float side, float largest, float t) {
  if (t <= 0.0f) return 0.5f * (side + largest);
  const float k = std::min(largest, side / t);
  return std::max(side * (1.0f - t), 0.5f * side + k * std::max(0.0f, 0.5f - t));
}

std::uint64_t cell_key(int dense_class, int gx, int gy) {
  return (static_cast<std::uint64_t>(dense_class) << 32) |
         (static_cast<std::uint64_t>(static_cast<std::uint16_t>(gy)) << 16) |
         static_cast<std::uint64_t>(static_cast<std::uint16_t>(gx));
}

// The greedy pass with the kept boxes of each class filed in a grid by their centres. Two boxes
// overlap only when their centres are closer than half the sum of their widths (and heights),
// and an IoU above t > 0 needs each side of the one box to exceed t times that side of the
// other; so a candidate looks only at the cells within reach of its centre, or at its class's
// whole list when that is shorter. It keeps exactly the boxes compare_all keeps.
std::vector<int> grid_pass(const std::vector<int>& order, const std::vector<cv::Rect2f>& boxes,
                           float iou_threshold, const std::vector<int>* class_ids,
                           std::size_t max_keep) {
  // Cells as large as the typical box: most candidates then look at a few cells.
  std::vector<float> sides;
  sides.reserve(boxes.size());
  for (const cv::Rect2f& box : boxes) sides.push_back(std::max(box.width, box.height));
  std::nth_element(sides.begin(), sides.begin() + static_cast<std::ptrdiff_t>(sides.size() / 2),
                   sides.end());
  const double per_cell = 1.0 / std::max(static_cast<double>(sides[sides.size() / 2]), 1e-6);

  struct Kept {
    float left, top, right, bottom;
    int index;
    int next_in_cell;
    int next_in_class;
  };
  struct Group {
    int newest = -1;  // head of the class's list of kept boxes
    int count = 0;
    float widest = 0.0f;
    float tallest = 0.0f;
  };
  std::vector<Kept> store;
  store.reserve(std::min(boxes.size(), max_keep));
  std::vector<Group> groups;
  DenseClasses dense;
  CellTable cells(boxes.size());
  std::vector<int> kept;

  for (int candidate : order) {
    if (kept.size() >= max_keep) break;
    const int dense_class = class_ids ? dense((*class_ids)[candidate]) : 0;
    if (static_cast<std::size_t>(dense_class) >= groups.size()) groups.resize(dense_class + 1);
    Group& group = groups[static_cast<std::size_t>(dense_class)];
    const cv::Rect2f& box = boxes[candidate];
    const float right = box.x + box.width;
    const float bottom = box.y + box.height;
    const float cx = box.x + 0.5f * box.width;
    const float cy = box.y + 0.5f * box.height;

    bool suppressed = false;
    auto test = [&](const Kept& k) {
      if (k.right <= box.x || k.left >= right || k.bottom <= box.y || k.top >= bottom) {
        return false;  // no overlap: IoU 0, which exceeds no threshold >= 0
      }
      return intersection_over_union(box, boxes[k.index]) > iou_threshold;
    };

    // A box without area has an IoU of 0 with every box: it is neither suppressed nor
    // suppresses, so it is kept and not filed.
    const bool has_area = box.width > 0.0f && box.height > 0.0f;
    if (has_area && group.count > 0) {
      const float rx = reach(box.width, group.widest, iou_threshold);
      const float ry = reach(box.height, group.tallest, iou_threshold);
      const float mx = 1e-4f * (std::abs(cx) + rx) + 1e-6f;
      const float my = 1e-4f * (std::abs(cy) + ry) + 1e-6f;
      const int gx0 = grid_coordinate(cx - rx - mx, per_cell);
      const int gx1 = grid_coordinate(cx + rx + mx, per_cell);
      const int gy0 = grid_coordinate(cy - ry - my, per_cell);
      const int gy1 = grid_coordinate(cy + ry + my, per_cell);
      const long long span =
          static_cast<long long>(gx1 - gx0 + 1) * static_cast<long long>(gy1 - gy0 + 1);
      if (span > group.count) {
        for (int k = group.newest; k >= 0 && !suppressed; k = store[k].next_in_class) {
          suppressed = test(store[static_cast<std::size_t>(k)]);
        }
      } else {
        for (int gy = gy0; gy <= gy1 && !suppressed; ++gy) {
          for (int gx = gx0; gx <= gx1 && !suppressed; ++gx) {
            for (int k = cells.find(cell_key(dense_class, gx, gy)); k >= 0 && !suppressed;
                 k = store[static_cast<std::size_t>(k)].next_in_cell) {
              suppressed = test(store[static_cast<std::size_t>(k)]);
            }
          }
        }
      }
    }
    if (suppressed) continue;

    kept.push_back(candidate);
    if (!has_area) continue;
    int& head = cells.head(
        cell_key(dense_class, grid_coordinate(cx, per_cell), grid_coordinate(cy, per_cell)));
    const int slot = static_cast<int>(store.size());
    store.push_back({box.x, box.y, right, bottom, candidate, head, group.newest});
    head = slot;
    group.newest = slot;
    ++group.count;
    group.widest = std::max(group.widest, box.width);
    group.tallest = std::max(group.tallest, box.height);
  }
  return kept;
}

constexpr std::size_t kCompareAllBelow = 32;

// The indices best score first, ties in input order.
std::vector<int> ranked_order(const std::vector<float>& scores) {
  std::vector<std::pair<float, int>> ranked(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) ranked[i] = {scores[i], static_cast<int>(i)};
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first > b.first || (!(b.first > a.first) && a.second < b.second);
  });
  std::vector<int> order(scores.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) order[i] = ranked[i].second;
  return order;
}

// The greedy pass over `order`: through the grid where it keeps the same boxes and pays.
std::vector<int> greedy_pass(const std::vector<int>& order, const std::vector<cv::Rect2f>& boxes,
                             float iou_threshold, const std::vector<int>* class_ids,
                             std::size_t max_keep) {
  if (boxes.size() < kCompareAllBelow || iou_threshold < 0.0f ||
      !std::all_of(boxes.begin(), boxes.end(), finite_box)) {
    return compare_all(order, boxes, iou_threshold, class_ids, max_keep);
  }
  return grid_pass(order, boxes, iou_threshold, class_ids, max_keep);
}

void check_lengths(const std::vector<cv::Rect2f>& boxes, const std::vector<float>& scores,
                   const std::vector<int>* class_ids) {
  if (scores.size() != boxes.size() || (class_ids && class_ids->size() != boxes.size())) {
    throw std::invalid_argument("nms_indices: boxes, scores and classes differ in length");
  }
}

}  // namespace

std::vector<int> nms_indices(const std::vector<cv::Rect2f>& boxes, const std::vector<float>& scores,
                             float iou_threshold, const std::vector<int>* class_ids,
                             std::size_t max_keep) {
  check_lengths(boxes, scores, class_ids);
  return greedy_pass(ranked_order(scores), boxes, iou_threshold, class_ids, max_keep);
}

std::vector<int> nms_indices_by_class(const std::vector<cv::Rect2f>& boxes,
                                      const std::vector<float>& scores, float iou_threshold,
                                      const std::vector<int>& class_ids, const ParallelJobs& jobs,
                                      std::size_t max_keep) {
  if (!jobs) return nms_indices(boxes, scores, iou_threshold, &class_ids, max_keep);
  check_lengths(boxes, scores, &class_ids);
  // Each class's boxes, ranked within the class in its job: best score first, ties in input
  // order, which is the order of one ranking of all boxes restricted to the class.
  std::unordered_map<int, std::size_t> class_slot;
  std::vector<std::vector<int>> members;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const auto found = class_slot.try_emplace(class_ids[i], members.size());
    if (found.second) members.emplace_back();
    members[found.first->second].push_back(static_cast<int>(i));
  }
  const auto better = [&scores](int a, int b) {
    const float sa = scores[static_cast<std::size_t>(a)];
    const float sb = scores[static_cast<std::size_t>(b)];
    return sa > sb || (!(sb > sa) && a < b);
  };
  std::vector<std::vector<int>> kept(members.size());
  jobs(members.size(), [&](std::size_t c) {
    std::vector<int>& of_class = members[c];
    std::stable_sort(of_class.begin(), of_class.end(), better);
    std::vector<cv::Rect2f> local(of_class.size());
    std::vector<int> local_order(of_class.size());
    for (std::size_t k = 0; k < of_class.size(); ++k) {
      local[k] = boxes[static_cast<std::size_t>(of_class[k])];
      local_order[k] = static_cast<int>(k);
    }
    std::vector<int> survivors = greedy_pass(local_order, local, iou_threshold, nullptr, max_keep);
    for (int& s : survivors) s = of_class[static_cast<std::size_t>(s)];
    kept[c] = std::move(survivors);
  });
  // A box's fate depends only on the better boxes of its class, so the survivors of all classes
  // merged in rank order, cut at max_keep, are what one pass over all boxes keeps.
  using Head = std::pair<int, std::size_t>;  // a survivor, its class
  const auto worse_head = [&better](const Head& a, const Head& b) {
    return better(b.first, a.first);
  };
  std::vector<Head> heads;
  std::vector<std::size_t> next(kept.size(), 0);
  for (std::size_t c = 0; c < kept.size(); ++c) {
    if (!kept[c].empty()) heads.emplace_back(kept[c][0], c);
  }
  std::make_heap(heads.begin(), heads.end(), worse_head);
  std::vector<int> merged;
  while (!heads.empty() && merged.size() < max_keep) {
    std::pop_heap(heads.begin(), heads.end(), worse_head);
    const std::size_t c = heads.back().second;
    merged.push_back(heads.back().first);
    heads.pop_back();
    if (++next[c] < kept[c].size()) {
      heads.emplace_back(kept[c][next[c]], c);
      std::push_heap(heads.begin(), heads.end(), worse_head);
    }
  }
  return merged;
}

}  // namespace framelens
