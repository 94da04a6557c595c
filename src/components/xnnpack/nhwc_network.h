// The executor: a Graph compiled into XNNPACK operators and host loops over one arena laid out
// by the buffer plan, run on the threads the thread policy leases for each forward.
//
// Built once per loaded instance (XNNPACK packs the weights into each operator; the Winograd
// convolutions' weights may be shared by the instances of a pool, shared_weights.h), then run
// from one thread at a time: an instance belongs to one pool lease, as cv::dnn nets do.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_NHWC_NETWORK_H
#define FRAMELENS_COMPONENTS_XNNPACK_NHWC_NETWORK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/xnnpack/conv_bands.h"
#include "components/xnnpack/nhwc_graph.h"

namespace framelens {
namespace nhwc {

// True when this build has the engine and XNNPACK initialises on this CPU.
bool engine_available();
// Why the engine is not available ("" when it is).
std::string engine_unavailable_reason();

class SharedWeights;

class Network {
 public:
  // Compiles the graph. Throws std::runtime_error starting with `what` when XNNPACK refuses an
  // operation, the engine is unavailable, or the arena would pass most_arena_bytes. The
  // convolutions run in bands where their indirection buffers together would pass
  // most_indirection_bytes (conv_bands.h). With `shared_weights`, the Winograd convolutions'
  // weights come from it; without, the network makes weights of its own.
  Network(const Graph& graph, const std::string& what, std::uint64_t most_arena_bytes,
          std::size_t most_indirection_bytes = kMostNetworkIndirectionBytes,
          SharedWeights* shared_weights = nullptr);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // The input tensor to fill before run(): input_shape() floats, channels last.
  float* input();
  Shape input_shape() const;

  // One forward. Throws std::runtime_error starting with `what` when an operator fails.
  void run();

  // One forward whose input `fill` writes first, on the threads leased for the forward: `fill`
  // may split its work with `parallel` (`threads` threads, the calling one included), so that
  // preparing the input uses the cores the forward holds and wakes the pool before the first
  // step. Its time does not count towards the forward's deadline.
  using InputFill = std::function<void(const HostOp::Parallel& parallel, std::size_t threads)>;
  void run(const InputFill& fill);
  // The same, and `read` called after the last step on the same threads (the calling thread
  // alone when the forward gave up its pool), so that reading the outputs (decoding,
  // suppression) uses the cores the forward holds. Its time does not count either.
  using OutputRead = InputFill;
  void run(const InputFill& fill, const OutputRead& read);

  std::size_t output_count() const;
  const float* output(std::size_t i) const;
  Shape output_shape(std::size_t i) const;

  std::size_t arena_bytes() const;

  // Called after every step of each later forward with the step's kind ("conv", "conv band",
  // "silu", "concat", ...), the source layer's name and its time in milliseconds: a profile of
  // the forward for benchmarks. An empty function (the default) times nothing.
  using StepObserver = std::function<void(const char* kind, const std::string& name, double ms)>;
  void set_step_observer(StepObserver observer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_NHWC_NETWORK_H
