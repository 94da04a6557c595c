// A HostOp::Parallel over threads of its own, as an engine's pool hands out tasks: the tasks
// are pulled in order by `threads` threads (the calling one included), or run backwards on the
// calling thread alone, to show that no result depends on the order. Each task's runs are
// counted for the last call.
#ifndef FRAMELENS_TESTS_SUPPORT_THREADS_PARALLEL_H
#define FRAMELENS_TESTS_SUPPORT_THREADS_PARALLEL_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "components/xnnpack/nhwc_graph.h"

namespace framelens {
namespace testing {

class ThreadsParallel final : public nhwc::HostOp::Parallel {
 public:
  explicit ThreadsParallel(int threads, bool reversed = false)
      : threads_(threads), reversed_(reversed) {}

  void run(std::size_t count, void (*task)(void*, std::size_t), void* context) const override {
    runs_.reset(new std::atomic<int>[count]());
    count_ = count;
    const auto once = [&](std::size_t i) {
      task(context, i);
      ++runs_[i];
    };
    if (reversed_) {
      for (std::size_t i = count; i-- > 0;) once(i);
      return;
    }
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      for (std::size_t i = next++; i < count; i = next++) once(i);
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads_; ++t) helpers.emplace_back(work);
    work();
    for (std::thread& t : helpers) t.join();
  }

  // Whether the last call ran at least one task and each of its tasks exactly once.
  bool each_task_ran_once() const {
    if (count_ == 0) return false;
    for (std::size_t i = 0; i < count_; ++i) {
      if (runs_[i].load() != 1) return false;
    }
    return true;
  }

 private:
  int threads_;
  bool reversed_;
  mutable std::unique_ptr<std::atomic<int>[]> runs_;
  mutable std::size_t count_ = 0;
};

}  // namespace testing
}  // namespace framelens

#endif  // FRAMELENS_TESTS_SUPPORT_THREADS_PARALLEL_H
