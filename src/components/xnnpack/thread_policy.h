// How the engine's forwards share the machine's cores.
//
// A forward that runs alone takes every core; forwards that overlap split the cores between
// them: each call, as it starts, takes a thread pool of cores / (calls running, itself included)
// threads, down to running on its calling thread alone. So one camera's call uses the whole
// machine, and at twice as many cameras as cores no call starts threads of its own, and nothing
// spins on a core another call needs. Each pool's workers are told to sleep when a forward ends
// rather than spin waiting for its next operator. Pools are kept per size and reused.
//
// A thread pool waits at the end of every operator for each of its threads, so when other
// programs keep the cores busy one forward on many threads can take a hundred times as long as
// on one (measured: 3.5 s instead of 11 ms with 8 threads at a load of 100 on 15 cores). So a
// forward that runs longer than twice its time alone on one thread finishes on its calling
// thread, and the process's cap on threads per forward halves; after 32 forwards in time at
// the cap, the cap doubles again, up to the limit.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_THREAD_POLICY_H
#define FRAMELENS_COMPONENTS_XNNPACK_THREAD_POLICY_H

#include <cstddef>

struct pthreadpool;

namespace framelens {
namespace nhwc {

// The threads one forward runs on, from its start to its end.
class ThreadLease {
 public:
  // `alone`: the calling thread only, whatever the policy would give.
  explicit ThreadLease(bool alone = false);
  ~ThreadLease();
  ThreadLease(const ThreadLease&) = delete;
  ThreadLease& operator=(const ThreadLease&) = delete;

  // nullptr: the calling thread alone.
  pthreadpool* pool() const { return pool_; }
  std::size_t threads() const { return threads_; }

 private:
  pthreadpool* pool_ = nullptr;
  std::size_t threads_ = 1;
};

// What a forward on a lease of `threads` threads found: `late` when it gave up its pool.
void note_forward(std::size_t threads, bool late);
// The current cap on threads per forward (between 1 and engine_thread_limit()).
std::size_t engine_thread_cap();

// The most threads a forward takes (default: the hardware threads). 0 restores the default.
// For benchmarks and tests that measure a fixed count; takes effect at the next lease.
void set_engine_thread_limit(std::size_t threads);
std::size_t engine_thread_limit();

// The threads a call would take with `running` calls in flight (itself included): the pure rule
// above, for tests and the documentation.
inline std::size_t threads_for_call(std::size_t limit, std::size_t running) {
  const std::size_t share = limit / (running == 0 ? 1 : running);
  return share == 0 ? 1 : share;
}

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_THREAD_POLICY_H
