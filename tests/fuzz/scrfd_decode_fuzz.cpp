// SCRFD decoding on output shapes and tensors from the input, as a damaged or foreign model
// could hand them over. The shapes are either a face detector's set (maps or rows, any number
// of strides and anchors, in any order, perhaps with one dimension changed) or anything at all.
// The plan must be a list of levels or a std::runtime_error; each level's tensors must be
// distinct outputs whose shapes hold exactly the elements the level reads, at a power-of-two
// stride whose grid covers the input. The planned tensors are then filled with values from the
// input (raw float bits among them) in storage of exactly their size; every level decodes to
// the faces that a decoder written here from the documented layouts finds, and the finished
// records are valid, at most topk, best first, inside the frame with finite edges and points,
// each the mapping of a decoded face, with no two left overlapping beyond the threshold.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "components/boxes/nms.h"
#include "components/onnx/letterbox.h"
#include "components/scrfd/scrfd_decode.h"
#include "fuzz_support.h"

namespace {

using framelens::BoxfWithLandmarksType;
using framelens::LetterboxGeometry;
using framelens::ScrfdFace;
using framelens::ScrfdLayout;
using framelens::ScrfdLevel;
using Shapes = std::vector<std::vector<int>>;

constexpr int kValues[3] = {1, 4, 10};  // per anchor: score, box, landmarks
constexpr std::size_t kMostElements = 1 << 16;

using framelens::fuzz::any_float;
using framelens::fuzz::require;

std::int64_t cells_along(std::int64_t side, std::int64_t stride) {
  return (side + stride - 1) / stride;
}

// The output set of a face detector for `input`: three tensors per stride from 8 up.
Shapes detector_shapes(FuzzedDataProvider& input, cv::Size size) {
  const int levels = input.ConsumeIntegralInRange<int>(1, 5);
  const int anchors = input.ConsumeIntegralInRange<int>(1, 3);
  const bool maps = input.ConsumeBool();
  const bool batch = input.ConsumeBool();
  Shapes shapes;
  for (int l = 0; l < levels; ++l) {
    const int stride = 8 << l;
    const int h = static_cast<int>(cells_along(size.height, stride));
    const int w = static_cast<int>(cells_along(size.width, stride));
    for (int values : kValues) {
      if (maps) {
        shapes.push_back({1, anchors * values, h, w});
      } else if (batch) {
        shapes.push_back({1, anchors * h * w, values});
      } else {
        shapes.push_back({anchors * h * w, values});
      }
    }
  }
  // Another order, and perhaps a dimension changed or a stray output added.
  for (std::size_t i = shapes.size(); i > 1; --i) {
    std::swap(shapes[i - 1], shapes[input.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);
  }
  if (input.ConsumeIntegral<std::uint8_t>() < 64) {
    std::vector<int>& s = shapes[input.ConsumeIntegralInRange<std::size_t>(0, shapes.size() - 1)];
    const std::size_t which = input.ConsumeIntegralInRange<std::size_t>(0, s.size() - 1);
    s[which] += input.ConsumeIntegralInRange<int>(-3, 3);
  }
  if (input.ConsumeIntegral<std::uint8_t>() < 32) {
    const std::size_t where = input.ConsumeIntegralInRange<std::size_t>(0, shapes.size());
    const int rows = input.ConsumeIntegralInRange<int>(0, 30);
    shapes.insert(shapes.begin() + static_cast<std::ptrdiff_t>(where), {1, rows, 1});
  }
  return shapes;
}

// Any shapes: dimensions near those of a detector (with a few anchors or with very many, whose
// channel counts come near the largest int), or any integer at all.
Shapes any_shapes(FuzzedDataProvider& input, cv::Size size) {
  const std::int64_t many_anchors = input.ConsumeIntegralInRange<int>(1, 0x7fffffff / 4);
  Shapes shapes(input.ConsumeIntegralInRange<std::size_t>(0, 10));
  for (std::vector<int>& s : shapes) {
    s.resize(input.ConsumeIntegralInRange<std::size_t>(0, 5));
    for (int& d : s) {
      const int stride = 1 << input.ConsumeIntegralInRange<int>(0, 11);
      const std::int64_t anchors =
          input.ConsumeBool() ? input.ConsumeIntegralInRange<int>(1, 4) : many_anchors;
      const std::int64_t cells = cells_along(size.height, stride) * cells_along(size.width, stride);
      switch (input.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
          d = input.ConsumeIntegral<int>();
          break;
        case 1:
          d = static_cast<int>(cells_along(size.height, stride));
          break;
        case 2:
          d = static_cast<int>(cells_along(size.width, stride));
          break;
        case 3:
          d = static_cast<int>(anchors * std::clamp<std::int64_t>(cells, -(1 << 29), 1 << 29));
          break;
        case 4:
          d = static_cast<int>(anchors * kValues[input.ConsumeIntegralInRange<int>(0, 2)]);
          break;
        default:
          d = input.ConsumeIntegralInRange<int>(-1, 12);
      }
    }
  }
  return shapes;
}

std::size_t elements_of(const std::vector<int>& shape) {
  std::size_t n = 1;
  for (int d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

// What every plan must satisfy.
void check_plan(const std::vector<ScrfdLevel>& levels, const Shapes& shapes, cv::Size size) {
  require(!levels.empty());
  std::set<int> used;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const ScrfdLevel& l = levels[i];
    require(l.stride >= 1 && l.stride <= 1024 && (l.stride & (l.stride - 1)) == 0);
    if (i > 0) require(l.stride > levels[i - 1].stride);
    require(l.anchors >= 1 && l.anchors == levels[0].anchors);
    require(l.height == cells_along(size.height, l.stride));
    require(l.width == cells_along(size.width, l.stride));
    const int outputs[3] = {l.score_output, l.box_output, l.landmark_output};
    for (int role = 0; role < 3; ++role) {
      const int o = outputs[role];
      require(o >= 0 && o < static_cast<int>(shapes.size()));
      require(used.insert(o).second);
      const std::vector<int>& s = shapes[o];
      const std::int64_t rows = std::int64_t{l.anchors} * l.height * l.width;
      if (l.layout == ScrfdLayout::kMaps) {
        require(s.size() == 4 && s[0] == 1 && s[2] == l.height && s[3] == l.width);
        require(s[1] == std::int64_t{l.anchors} * kValues[role]);
      } else {
        require(l.layout == ScrfdLayout::kRows);
        require(s.size() == 2 || (s.size() == 3 && s[0] == 1));
        require(s[s.size() - 2] == rows && s.back() == kValues[role]);
      }
      require(l.elements(kValues[role]) == elements_of(s));
    }
  }
}

bool same_float(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_face(const ScrfdFace& a, const ScrfdFace& b) {
  bool same = same_float(a.x1, b.x1) && same_float(a.y1, b.y1) && same_float(a.x2, b.x2) &&
              same_float(a.y2, b.y2) && same_float(a.score, b.score);
  for (int p = 0; p < framelens::kScrfdLandmarks; ++p) {
    same = same && same_float(a.points[p].x, b.points[p].x) &&
           same_float(a.points[p].y, b.points[p].y);
  }
  return same;
}

// Value k of anchor a at cell (x, y), by the layouts of the header: channel a * C + k of an NCHW
// map, or column k of row (y * W + x) * A + a.
float value_at(const ScrfdLevel& l, const std::vector<float>& t, int values, int a, int k, int x,
               int y) {
  const std::size_t plane = static_cast<std::size_t>(l.height) * l.width;
  const std::size_t cell = static_cast<std::size_t>(y) * l.width + x;
  if (l.layout == ScrfdLayout::kMaps) {
    return t.at((static_cast<std::size_t>(a) * values + k) * plane + cell);
  }
  return t.at((cell * l.anchors + a) * values + k);
}

// The faces of one level, anchor by anchor and row by row.
std::vector<ScrfdFace> reference_decode(const ScrfdLevel& l, const std::vector<float>& scores,
                                        const std::vector<float>& boxes,
                                        const std::vector<float>& landmarks, float threshold) {
  std::vector<ScrfdFace> faces;
  const float s = static_cast<float>(l.stride);
  for (int a = 0; a < l.anchors; ++a) {
    for (int y = 0; y < l.height; ++y) {
      for (int x = 0; x < l.width; ++x) {
        const float score = value_at(l, scores, 1, a, 0, x, y);
        if (!(score > threshold)) continue;
        const float ax = static_cast<float>(x) * s;
        const float ay = static_cast<float>(y) * s;
        ScrfdFace f;
        f.score = score;
        f.x1 = ax - value_at(l, boxes, 4, a, 0, x, y) * s;
        f.y1 = ay - value_at(l, boxes, 4, a, 1, x, y) * s;
        f.x2 = ax + value_at(l, boxes, 4, a, 2, x, y) * s;
        f.y2 = ay + value_at(l, boxes, 4, a, 3, x, y) * s;
        for (int p = 0; p < framelens::kScrfdLandmarks; ++p) {
          f.points[p].x = ax + value_at(l, landmarks, 10, a, 2 * p, x, y) * s;
          f.points[p].y = ay + value_at(l, landmarks, 10, a, 2 * p + 1, x, y) * s;
        }
        faces.push_back(f);
      }
    }
  }
  return faces;
}

// Fills a tensor: values of the given kind in small steps, or raw bits.
std::vector<float> tensor(FuzzedDataProvider& input, std::size_t n, int values) {
  std::vector<float> t(n);  // exactly its size
  const bool raw = input.ConsumeIntegral<std::uint8_t>() < 24;
  for (float& v : t) {
    if (input.remaining_bytes() == 0) break;
    if (raw) {
      v = any_float(input);
    } else if (values == 1) {
      v = input.ConsumeIntegral<std::uint8_t>() / 255.0f;
    } else {
      v = input.ConsumeIntegral<std::int8_t>() / (values == 4 ? 16.0f : -32.0f);
    }
  }
  return t;
}

// The face mapped to frame pixels as the header describes it, or nothing when it has no area.
bool mapped(const LetterboxGeometry& g, ScrfdFace& f) {
  const float w = static_cast<float>(g.frame.width), h = static_cast<float>(g.frame.height);
  const auto fx = [&](float v) { return (v - static_cast<float>(g.offset.x)) / g.scale_x; };
  const auto fy = [&](float v) { return (v - static_cast<float>(g.offset.y)) / g.scale_y; };
  const float e[4] = {fx(f.x1), fy(f.y1), fx(f.x2), fy(f.y2)};
  for (float v : e) {
    if (!std::isfinite(v)) return false;
  }
  f.x1 = std::clamp(e[0], 0.0f, w);
  f.y1 = std::clamp(e[1], 0.0f, h);
  f.x2 = std::clamp(e[2], 0.0f, w);
  f.y2 = std::clamp(e[3], 0.0f, h);
  for (cv::Point2f& p : f.points) {
    const float x = fx(p.x), y = fy(p.y);
    p.x = std::isfinite(x) ? std::clamp(x, 0.0f, w) : 0.0f;
    p.y = std::isfinite(y) ? std::clamp(y, 0.0f, h) : 0.0f;
  }
  return f.x2 > f.x1 && f.y2 > f.y1;
}

cv::Rect2f rect_of(const framelens::Boxf& b) {
  return {b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  cv::Size in;
  const std::uint8_t kind_of_size = input.ConsumeIntegral<std::uint8_t>();
  if (kind_of_size < 8) {
    in = {input.ConsumeIntegral<int>(), input.ConsumeIntegral<int>()};
  } else if (kind_of_size < 16) {  // near the largest int, where the grid sizes could overflow
    in = {0x7fffffff - input.ConsumeIntegralInRange<int>(0, 2048),
          0x7fffffff - input.ConsumeIntegralInRange<int>(0, 2048)};
  } else {
    in = {input.ConsumeIntegralInRange<int>(1, 160), input.ConsumeIntegralInRange<int>(1, 160)};
  }
  const bool detector_like =
      in.width > 0 && in.height > 0 && in.width <= 4096 && in.height <= 4096 && input.ConsumeBool();
  const Shapes shapes = detector_like ? detector_shapes(input, in) : any_shapes(input, in);

  std::vector<ScrfdLevel> levels;
  try {
    levels = framelens::plan_scrfd_levels(shapes, in);
  } catch (const std::runtime_error&) {
    return 0;
  } catch (...) {
    std::abort();  // an exception of another kind
  }
  require(in.width > 0 && in.height > 0);
  check_plan(levels, shapes, in);

  std::size_t total = 0;
  for (const ScrfdLevel& l : levels) total += l.elements(1) + l.elements(4) + l.elements(10);
  if (total > kMostElements) return 0;

  const float threshold = input.ConsumeIntegral<std::uint8_t>() < 16
                              ? any_float(input)
                              : input.ConsumeIntegral<std::uint8_t>() / 255.0f;
  std::vector<ScrfdFace> faces;
  for (const ScrfdLevel& l : levels) {
    const std::vector<float> scores = tensor(input, l.elements(1), 1);
    const std::vector<float> boxes = tensor(input, l.elements(4), 4);
    const std::vector<float> landmarks = tensor(input, l.elements(10), 10);
    const std::size_t before = faces.size();
    framelens::decode_scrfd_level(l, scores.data(), boxes.data(), landmarks.data(), threshold,
                                  faces);
    const std::vector<ScrfdFace> expected =
        reference_decode(l, scores, boxes, landmarks, threshold);
    require(faces.size() == before + expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      require(same_face(faces[before + i], expected[i]));
    }
  }

  const cv::Size frame{input.ConsumeIntegralInRange<int>(1, 4000),
                       input.ConsumeIntegralInRange<int>(1, 4000)};
  const LetterboxGeometry g = framelens::letterbox_geometry(frame, in, input.ConsumeBool());
  const float iou = input.ConsumeIntegral<std::uint8_t>() / 255.0f;
  const unsigned int topk = input.ConsumeBool() ? input.ConsumeIntegralInRange<unsigned int>(0, 12)
                                                : std::numeric_limits<unsigned int>::max();
  std::vector<ScrfdFace> candidates;
  for (ScrfdFace f : faces) {
    if (mapped(g, f)) candidates.push_back(f);
  }

  std::vector<BoxfWithLandmarksType> detected(2);  // records already there stay as they are
  detected[1].box.score = 7.0f;
  framelens::finish_scrfd_faces(faces, g, iou, topk, detected);
  require(!detected[0].valid && detected[1].box.score == 7.0f && !detected[1].valid);
  const std::size_t n = detected.size() - 2;
  require(n <= topk && n <= candidates.size());
  require(candidates.empty() || topk == 0 || n > 0);

  std::vector<bool> taken(candidates.size(), false);
  for (std::size_t i = 0; i < n; ++i) {
    const BoxfWithLandmarksType& r = detected[2 + i];
    require(r.valid && r.box.valid && r.landmarks.valid && r.box.label == 0);
    require(r.landmarks.points.size() == static_cast<std::size_t>(framelens::kScrfdLandmarks));
    const framelens::Boxf& b = r.box;
    require(std::isfinite(b.x1) && std::isfinite(b.y1) && std::isfinite(b.x2) &&
            std::isfinite(b.y2));
    require(0 <= b.x1 && b.x1 < b.x2 && b.x2 <= frame.width);
    require(0 <= b.y1 && b.y1 < b.y2 && b.y2 <= frame.height);
    require(b.score > threshold);
    if (i > 0) require(detected[1 + i].box.score >= b.score);
    for (const cv::Point2f& p : r.landmarks.points) {
      require(std::isfinite(p.x) && std::isfinite(p.y));
      require(0 <= p.x && p.x <= frame.width && 0 <= p.y && p.y <= frame.height);
    }
    // The mapping of a decoded face not yet matched.
    ScrfdFace as_face;
    as_face.x1 = b.x1, as_face.y1 = b.y1, as_face.x2 = b.x2, as_face.y2 = b.y2;
    as_face.score = b.score;
    std::copy(r.landmarks.points.begin(), r.landmarks.points.end(), as_face.points.begin());
    bool found = false;
    for (std::size_t c = 0; c < candidates.size() && !found; ++c) {
      if (!taken[c] && same_face(candidates[c], as_face)) found = taken[c] = true;
    }
    require(found);
    for (std::size_t j = 0; j < i; ++j) {
      require(
          !(framelens::intersection_over_union(rect_of(detected[2 + j].box), rect_of(b)) > iou));
    }
  }
  // With room to spare, every face left out overlaps a kept one beyond the threshold.
  if (n < topk) {
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      if (taken[c]) continue;
      const cv::Rect2f r(candidates[c].x1, candidates[c].y1, candidates[c].x2 - candidates[c].x1,
                         candidates[c].y2 - candidates[c].y1);
      bool overlapped = false;
      for (std::size_t i = 0; i < n && !overlapped; ++i) {
        overlapped = framelens::intersection_over_union(rect_of(detected[2 + i].box), r) > iou;
      }
      require(overlapped);
    }
  }
  return 0;
}
