// Where a forward on the XNNPACK engine spends its time: every step timed through the network's
// step observer, summed by the kind of step and by the slowest single steps.
#ifndef FRAMELENS_BENCH_ENGINES_STEP_PROFILE_H
#define FRAMELENS_BENCH_ENGINES_STEP_PROFILE_H

#include <string>

namespace framelens {

// Prints, for the ONNX model at `path` lowered for a `side` x `side` input, a table per thread
// count of the milliseconds per forward of each kind of step (median forward of `count`), then
// the ten slowest steps. `threads` 0 leaves the engine's own limit.
void print_step_profile(const std::string& path, const std::string& title, int side, int threads,
                        int count);

}  // namespace framelens

#endif  // FRAMELENS_BENCH_ENGINES_STEP_PROFILE_H
