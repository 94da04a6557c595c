#include "components/xnnpack/buffer_plan.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "components/xnnpack/nhwc_graph.h"

namespace framelens {
namespace nhwc {
namespace {

std::size_t rounded(std::size_t bytes) {
  if (bytes > (std::size_t{1} << 40)) throw std::runtime_error("tensor too large to plan");
  return (bytes + kBufferAlignment + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
}

bool alive_together(const BufferLife& a, const BufferLife& b) {
  return a.first <= b.last && b.first <= a.last;
}

}  // namespace

BufferPlan plan_buffers(const std::vector<BufferLife>& lives) {
  BufferPlan plan;
  plan.offsets.assign(lives.size(), 0);
  std::vector<std::size_t> order(lives.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return lives[a].bytes > lives[b].bytes; });
  std::vector<std::size_t> placed;
  std::vector<std::pair<std::size_t, std::size_t>> taken;  // [begin, end) of live neighbours
  for (std::size_t i : order) {
    if (lives[i].bytes == 0) continue;
    const std::size_t size = rounded(lives[i].bytes);
    taken.clear();
    for (std::size_t j : placed) {
      if (alive_together(lives[i], lives[j])) {
        taken.emplace_back(plan.offsets[j], plan.offsets[j] + rounded(lives[j].bytes));
      }
    }
    std::sort(taken.begin(), taken.end());
    std::size_t offset = 0;
    for (const auto& range : taken) {
      if (range.first >= offset + size) break;
      offset = std::max(offset, range.second);
    }
    plan.offsets[i] = offset;
    plan.arena_bytes = std::max(plan.arena_bytes, offset + size);
    placed.push_back(i);
  }
  return plan;
}

std::vector<BufferLife> tensor_lives(const Graph& graph) {
  const int end = static_cast<int>(graph.ops().size());
  std::vector<BufferLife> lives(graph.tensor_count());
  for (std::size_t id = 0; id < lives.size(); ++id) {
    const Tensor& t = graph.tensor(static_cast<TensorId>(id));
    if (t.is_constant()) continue;
    lives[id].bytes = t.shape.elements() * sizeof(float);
    lives[id].first = -1;
    lives[id].last = -1;
  }
  for (int i = 0; i < end; ++i) {
    const Op& op = graph.ops()[static_cast<std::size_t>(i)];
    lives[static_cast<std::size_t>(op.output)].first = i;
    lives[static_cast<std::size_t>(op.output)].last = i;
    for (TensorId in : op.inputs) {
      BufferLife& life = lives[static_cast<std::size_t>(in)];
      life.last = std::max(life.last, i);
    }
  }
  // The input keeps its bytes between forwards (a letterbox redraws only what changes), so it
  // lives through the whole forward like the outputs.
  if (graph.input() >= 0) {
    lives[static_cast<std::size_t>(graph.input())].first = -1;
    lives[static_cast<std::size_t>(graph.input())].last = end;
  }
  for (TensorId out : graph.outputs()) lives[static_cast<std::size_t>(out)].last = end;
  return lives;
}

}  // namespace nhwc
}  // namespace framelens
