/*
 * Rewrites a graph so that a convolution over four concatenated slices, each taking every second
 * row and column of one tensor, becomes a space to depth followed by one convolution with
 * rearranged weights. Finder indexes who makes and who reads each tensor, then tests each op as
 * the end of such a stem and collects matches that share no op. fuse_space_to_depth copies the
 * graph in op order, leaving out the removed ops, swapping in the fused convolutions and
 * translating tensor ids through a map.
 */
#include "components/xnnpack/space_to_depth_fusion.h"

#include <cstddef>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace framelens {
namespace nhwc {
namespace {

// A stem found: the ops it removes and the convolution that replaces the last of them.
struct Stem {
  std::set<std::size_t> removed;  // op indices
  std::size_t conv = 0;           // the op index of the convolution replaced
  TensorId source = -1;           // what the space to depth reads
  Op fused;                       // the convolution after it
};

// With one group, each tap has a weight for every input channel, which is the layout the
// rearranging in match indexes by.
bool plain_conv(const ConvParams& p) {
  return p.groups == 1 && p.dilation_h == 1 && p.dilation_w == 1;
}

// A bias or a clamp could not be expressed by multiplying the weights into the next convolution,
// so either one rules the op out; an empty or all-zero bias passes.
bool pointwise_without_bias(const Op& op) {
  const ConvParams& p = op.conv;
  if (op.kind != OpKind::kConv || !plain_conv(p) || p.kernel_h != 1 || p.kernel_w != 1 ||
      p.stride_h != 1 || p.stride_w != 1 || p.pad.top != 0 || p.pad.left != 0 ||
      p.pad.bottom != 0 || p.pad.right != 0 || !p.clamp.none()) {
    return false;
  }
  for (float b : p.bias) {
    if (b != 0.0f) return false;
  }
  return true;
}

// Keeps a reference to the graph, which must outlive it; the stems it returns hold copies and
// indices only.
class Finder {
 public:
  explicit Finder(const Graph& g) : g_(g) {
    for (std::size_t i = 0; i < g.ops().size(); ++i) {
      const Op& op = g.ops()[i];
      producer_[op.output] = i;
      for (TensorId in : op.inputs) ++consumers_[in];
    }
    // Being a graph output counts as a use, so an output tensor fails the single-use tests and its
    // op is not removed.
    for (TensorId out : g.outputs()) ++consumers_[out];
  }

  std::vector<Stem> stems() const {
    std::vector<Stem> found;
    std::set<std::size_t> taken;
    for (std::size_t i = 0; i < g_.ops().size(); ++i) {
      Stem stem;
      if (!match(i, stem)) continue;
      bool overlaps = taken.count(stem.conv) != 0;
      for (std::size_t r : stem.removed) overlaps = overlaps || taken.count(r) != 0;
      // The earlier stem in op order wins; a later one that shares an op with it is left as it
      // was.
      if (overlaps) continue;
      taken.insert(stem.removed.begin(), stem.removed.end());
      taken.insert(stem.conv);
      found.push_back(std::move(stem));
    }
    return found;
  }

 private:
  int uses(TensorId id) const {
    const auto it = consumers_.find(id);
    return it == consumers_.end() ? 0 : it->second;
  }
  // Null for a tensor that no op makes, such as the graph's input.
  const Op* made_by(TensorId id) const {
    const auto it = producer_.find(id);
    return it == producer_.end() ? nullptr : &g_.ops()[it->second];
  }

  // Conv op `i` over a concatenation of four strided slices of one tensor.
  bool match(std::size_t i, Stem& stem) const {
    // A failed match may leave stem partly filled; stems() discards it and starts each op with a
    // new one.
    const Op& conv = g_.ops()[i];
    if (conv.kind != OpKind::kConv || !plain_conv(conv.conv)) return false;
    const Op* concat = made_by(conv.inputs[0]);
    // A concatenation read elsewhere too would still be needed after the fusion, so it must have
    // this convolution as its one use.
    if (concat == nullptr || concat->kind != OpKind::kConcat || concat->inputs.size() != 4 ||
        uses(concat->output) != 1) {
      return false;
    }
    stem.removed.insert(producer_.at(concat->output));
    TensorId source = -1;
    int block_of[2][2] = {{-1, -1}, {-1, -1}};  // [dy][dx]: the block in the concatenation
    for (std::size_t b = 0; b < 4; ++b) {
      // Through a chain of strided slices (an export slices rows, then columns) to its source.
      TensorId t = concat->inputs[b];
      int start_y = 0, start_x = 0, step_y = 1, step_x = 1;
      const Op* slice = made_by(t);
      if (slice == nullptr || slice->kind != OpKind::kSpatialSlice) return false;
      // Stops at a slice that something else also reads, since that one cannot be removed. The
      // steps gathered by then usually fall short of 2 x 2, and the test below rejects the stem.
      while (slice != nullptr && slice->kind == OpKind::kSpatialSlice && uses(t) == 1) {
        const SpatialSliceParams& p = slice->spatial;
        // This slice is applied first: its picks are composed under the later ones.
        start_y = p.start_y + start_y * p.step_y;
        // For rows sliced from 0 by 2 and then columns from 1 by 2, the walk meets the column
        // slice first: start_x is 1, and the row slice keeps it at 0 + 1 * 1 while making step_y
        // 2. The block is (0, 1).
        start_x = p.start_x + start_x * p.step_x;
        step_y *= p.step_y;
        step_x *= p.step_x;
        stem.removed.insert(producer_.at(t));
        t = slice->inputs[0];
        slice = made_by(t);
      }
      if (source >= 0 && t != source) return false;
      source = t;
      // Four inputs with no position repeated must fill all four cells of block_of, so no -1 is
      // left when the weights are copied.
      if (step_y != 2 || step_x != 2 || start_y < 0 || start_y > 1 || start_x < 0 || start_x > 1 ||
          block_of[start_y][start_x] >= 0) {
        return false;
      }
      block_of[start_y][start_x] = static_cast<int>(b);
    }
    const Shape image = g_.tensor(source).shape;
    // An odd side does not divide into 2 x 2 blocks: 5 rows give 3 from start 0 but 2 from start
    // 1.
    if (image.h % 2 != 0 || image.w % 2 != 0) return false;
    // The convolution's input channels reordered to the space to depth's blocks ((0, 0), (0, 1),
    // (1, 0), (1, 1)), and a bias-free 1 x 1 convolution that makes the source for the slices
    // alone multiplied into them.
    const ConvParams& p = conv.conv;
    const int c = image.c;
    const Op* pointwise = made_by(source);
    // The four slice chains each read the source once, so exactly 4 uses means nothing else needs
    // the 1 x 1 convolution's output.
    const bool fold =
        pointwise != nullptr && pointwise_without_bias(*pointwise) && uses(source) == 4;
    const int in_ch = fold ? g_.tensor(pointwise->inputs[0]).shape.c : c;
    const std::size_t taps = static_cast<std::size_t>(p.out_channels) * p.kernel_h * p.kernel_w;
    // The copy keeps the kernel, strides, padding, bias and clamp; only the weights change.
    Op fused = conv;
    std::vector<float>& w = fused.conv.weights;
    w.assign(taps * 4 * in_ch, 0.0f);
    for (std::size_t tap = 0; tap < taps; ++tap)
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          // With c = 3 and the slice at (1, 0) second in the concatenation, its weights move from
          // offset 3 within a tap to offset 6 when nothing is folded.
          const float* from =
              p.weights.data() + tap * 4 * c + static_cast<std::size_t>(block_of[dy][dx]) * c;
          float* to = w.data() + tap * 4 * in_ch + static_cast<std::size_t>(dy * 2 + dx) * in_ch;
          for (int j = 0; j < in_ch; ++j) {
            if (!fold) {
              to[j] = from[j];
              continue;
            }
            // One entry of a matrix product: the weight on channel m times the 1 x 1 convolution's
            // weight from input j to m, summed over m in double and rounded to float at the end.
            double sum = 0;
            for (int m = 0; m < c; ++m) {
              sum += static_cast<double>(from[m]) *
                     pointwise->conv.weights[static_cast<std::size_t>(m) * in_ch + j];
            }
            to[j] = static_cast<float>(sum);
          }
        }
    if (fold) {
      // The space to depth now reads what the 1 x 1 convolution read.
      stem.removed.insert(producer_.at(source));
      source = pointwise->inputs[0];
    }
    stem.source = source;
    stem.conv = i;
    stem.fused = std::move(fused);
    return true;
  }

  const Graph& g_;
  std::map<TensorId, std::size_t> producer_;
  std::map<TensorId, int> consumers_;
};

}  // namespace

Graph fuse_space_to_depth(const Graph& graph) {
  const std::vector<Stem> stems = Finder(graph).stems();
  if (stems.empty()) return graph;
  std::set<std::size_t> removed;
  // Points into stems, which must stay unchanged until the copy is done.
  std::map<std::size_t, const Stem*> replaced;
  for (const Stem& s : stems) {
    removed.insert(s.removed.begin(), s.removed.end());
    replaced[s.conv] = &s;
  }
  Graph out;
  std::map<TensorId, TensorId> id;  // old tensor -> new
  id[graph.input()] = out.add_input(graph.tensor(graph.input()).shape);
  for (std::size_t t = 0; t < graph.tensor_count(); ++t) {
    const Tensor& tensor = graph.tensor(static_cast<TensorId>(t));
    if (tensor.is_constant()) {
      id[static_cast<TensorId>(t)] = out.add_constant(tensor.shape, tensor.constant);
    }
  }
  // Going in the original order means that an op's inputs already have new ids; at() throws if a
  // kept op still reads a removed tensor.
  for (std::size_t i = 0; i < graph.ops().size(); ++i) {
    if (removed.count(i) != 0) continue;
    const auto r = replaced.find(i);
    Op op = graph.ops()[i];
    if (r != replaced.end()) {
      op = r->second->fused;
      op.inputs = {out.space_to_depth(id.at(r->second->source), op.name + " space to depth")};
    } else {
      for (TensorId& in : op.inputs) in = id.at(in);
    }
    // Read before op is moved from; a fused op still carries the old convolution's output id, so
    // later readers find the new tensor.
    const TensorId old_output = op.output;
    id[old_output] = out.add(std::move(op));
    if (out.tensor(id[old_output]).shape != graph.tensor(old_output).shape) {
      throw std::logic_error("a fused stem changed the shape of " +
                             describe(graph.tensor(old_output).shape));
    }
  }
  for (TensorId o : graph.outputs()) out.mark_output(id.at(o));
  return out;
}

}  // namespace nhwc
}  // namespace framelens
