// Tasks handed to a HostOp::Parallel (a pool's threads) from C++ code that may throw.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_PARALLEL_TASKS_H
#define FRAMELENS_COMPONENTS_XNNPACK_PARALLEL_TASKS_H

#include <atomic>
#include <cstddef>
#include <exception>

#include "components/xnnpack/nhwc_graph.h"

namespace framelens {
namespace nhwc {

// Runs task(i) for i in [0, count) through `parallel`. An exception must not unwind through the
// pool's C code: the first a task throws is kept and thrown here once all tasks are done, so that
// no task is left waiting on another.
template <typename Task>
void run_tasks(const HostOp::Parallel& parallel, std::size_t count, const Task& task) {
  struct Context {
    const Task* task = nullptr;
    std::atomic<bool> failed{false};
    std::exception_ptr error;
  } context;
  context.task = &task;
  parallel.run(
      count,
      [](void* c, std::size_t i) {
        Context& ctx = *static_cast<Context*>(c);
        try {
          (*ctx.task)(i);
        } catch (...) {
          if (!ctx.failed.exchange(true)) ctx.error = std::current_exception();
        }
      },
      &context);
  if (context.error) std::rethrow_exception(context.error);
}

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_PARALLEL_TASKS_H
