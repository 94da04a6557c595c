// Where each intermediate tensor of a network lives in one arena: tensors whose lifetimes do not
// overlap share bytes, so an instance holds the largest set of tensors alive at once rather than
// every tensor of the network.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_BUFFER_PLAN_H
#define FRAMELENS_COMPONENTS_XNNPACK_BUFFER_PLAN_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace framelens {
namespace nhwc {

class Graph;

// Every buffer starts on this boundary and keeps this many spare bytes after its end, which
// XNNPACK's kernels may read (never write) past a tensor.
constexpr std::size_t kBufferAlignment = 64;

// One tensor's bytes and the span of operation indices it must survive: from `first` (the
// operation that writes it; -1 for the network input) to `last` (the last one that reads it).
struct BufferLife {
  std::size_t bytes = 0;
  int first = 0;
  int last = 0;
};

struct BufferPlan {
  std::vector<std::size_t> offsets;  // per BufferLife, its offset in the arena
  std::size_t arena_bytes = 0;
};

// Places the buffers, largest first, each at the lowest offset where it overlaps no buffer
// placed before it that is alive at the same time.
BufferPlan plan_buffers(const std::vector<BufferLife>& lives);

// The lives of the graph's tensors, indexed by TensorId (constants get bytes = 0): the input
// lives through the whole forward (its bytes are kept from one forward to the next), the
// outputs to its end.
std::vector<BufferLife> tensor_lives(const Graph& graph);

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_BUFFER_PLAN_H
