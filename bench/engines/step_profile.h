// Where a forward on the XNNPACK engine spends its time: every step timed through the network's
// step observer, summed by the kind of step and by the slowest single steps.
#ifndef FRAMELENS_BENCH_ENGINES_STEP_PROFILE_H
#define FRAMELENS_BENCH_ENGINES_STEP_PROFILE_H

#include <string>

#include "components/xnnpack/nhwc_graph.h"
#include "components/xnnpack/nhwc_network.h"

namespace framelens {

// Prints the profile of `network`, compiled from `graph`, on `threads` threads (0: the engine's
// own limit): milliseconds per forward of each kind of step (median forward of `count`), the
// `slowest` slowest steps, and each convolution's rate, with the load average around it.
void print_network_profile(nhwc::Network& network, const nhwc::Graph& graph,
                           const std::string& title, int threads, int count, int slowest = 10);

// Prints, for the ONNX model at `path` lowered for a `side` x `side` input, a table per thread
// count of the milliseconds per forward of each kind of step (median forward of `count`), then
// the ten slowest steps. `threads` 0 leaves the engine's own limit.
void print_step_profile(const std::string& path, const std::string& title, int side, int threads,
                        int count);

}  // namespace framelens

#endif  // FRAMELENS_BENCH_ENGINES_STEP_PROFILE_H
