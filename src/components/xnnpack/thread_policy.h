// How the engine's forwards share the machine's cores.
//
// A forward that runs alone takes every core; forwards that overlap split the cores between
// them: each call, as it starts, takes a thread pool of cores / (forwards overlapping, itself
// included) threads, rounded up, and never more than the cores that the forwards already running
// leave free (each counts its calling thread and its pool's workers) and the calls of detectors
// between two of their forwards keep busy (letterboxing, decoding: one core each), down to running
// on its calling thread alone. The count of forwards overlapping is the most forwards running and
// waiting, or detector calls in progress when more, at once, decaying by a 32nd at each start:
// cameras between two forwards count too, so their calling threads find cores left to them, and
// calls that alternate split the cores rather than take them all in turn. While a forward runs on
// a pool, another starts only when a core is free for its calling thread (neither held by a
// forward nor by a call between forwards), in the order the calls came: a pool's workers spin
// between its operators and the pool waits at the end of each operator for all of them, so one
// thread more than the cores stalls every operator of the forward whose worker it displaces.
// Forwards that each run on their calling thread alone (as many cameras as cores and beyond) start
// at once and share the cores as the system shares its threads, with other programs too. So one
// camera's call uses the whole machine, and no pool loses a core to another forward. Each pool's
// workers are told to sleep when a forward ends. A network that is no faster on more threads
// asks for fewer (pool_size_search.h). Idle pools are kept per size and reused; when
// keeping them would pass a few times the cores in threads, idle pools of other sizes close.
//
// A thread pool waits at the end of every operator for each of its threads, so when other
// programs keep the cores busy one forward on many threads can take a hundred times as long as
// on one (measured: 3.5 s instead of 11 ms with 8 threads at a load of 100 on 15 cores). So a
// forward on a pool that runs past its deadline (forward_deadline_ms) finishes on its calling
// thread, and the process's cap on threads per forward halves; after 32 forwards in time at the
// cap, the cap doubles again, up to the limit. Each late forward at a cap that had grown doubles
// the forwards in time needed before the next growth (up to 256), so that steady load from
// other programs costs a late forward rarely; a long run in time at the limit resets it.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_THREAD_POLICY_H
#define FRAMELENS_COMPONENTS_XNNPACK_THREAD_POLICY_H

#include <atomic>
#include <cstddef>

struct pthreadpool;

namespace framelens {
namespace nhwc {

// The threads one forward runs on, from its start to its end.
class ThreadLease {
 public:
  // At most `most` threads, whatever the policy would give (1: the calling thread alone): a
  // network whose forward is no faster on more threads asks for fewer (pool_size_search.h).
  explicit ThreadLease(std::size_t most = static_cast<std::size_t>(-1));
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
// For benchmarks and tests that measure a fixed count; takes effect at the next lease, and clears
// the cap that late forwards left.
void set_engine_thread_limit(std::size_t threads);
std::size_t engine_thread_limit();

// A detector's call in progress, from taking an instance to giving it back (held by the
// backends around each detect). Its calling thread keeps a core busy between its forwards
// (letterboxing, decoding), so forwards that start meanwhile leave that core to it, and it counts
// among the calls that split the cores. Header-only, so that builds without the engine count too.
class CallInProgress {
 public:
  CallInProgress() { count().fetch_add(1, std::memory_order_relaxed); }
  ~CallInProgress() { count().fetch_sub(1, std::memory_order_relaxed); }
  CallInProgress(const CallInProgress&) = delete;
  CallInProgress& operator=(const CallInProgress&) = delete;

  // The calls in progress in the process.
  static std::size_t now() { return count().load(std::memory_order_relaxed); }

 private:
  static std::atomic<std::size_t>& count() {
    static std::atomic<std::size_t> calls{0};
    return calls;
  }
};

// What a starting forward sees: the cores, the threads the running forwards hold (their calling
// threads included), how many of those forwards run on a pool, the forwards running and waiting
// (this one included), and the calls in progress.
struct CoresInUse {
  std::size_t cores = 1;
  std::size_t held = 0;
  std::size_t pooled = 0;
  std::size_t forwards = 1;
  std::size_t calls = 0;

  // Calls between two of their forwards, each keeping its calling thread's core busy. Forwards
  // made outside any call (a bare network) are not among the calls, so this never goes negative.
  std::size_t calls_outside() const { return calls > forwards ? calls - forwards : 0; }
  // The cores neither the running forwards nor the calls between forwards keep busy.
  std::size_t free() const {
    const std::size_t busy = held + calls_outside();
    return cores > busy ? cores - busy : 0;
  }
  // While a forward runs on a pool, another starts only when a core is free for its calling
  // thread: one more thread than cores stalls every operator of the pool whose worker it
  // displaces. Forwards that each run on their calling thread alone start at once.
  bool may_start() const { return pooled == 0 || free() > 0; }
  // The calls overlapping now, the starting one included: the forwards, or the calls in progress
  // when more (cameras between two forwards take their part of the cores too).
  std::size_t overlapping() const { return calls > forwards ? calls : forwards; }
};

// The threads a call would take with `calls` forwards overlapping (itself included) while
// `free` cores are left by the forwards running: the pure rule above, for tests and the
// documentation.
inline std::size_t threads_for_call(std::size_t limit, std::size_t calls,
                                    std::size_t free = static_cast<std::size_t>(-1)) {
  // Rounded up: the free cores bound the last forwards to start, so the cores a floor would
  // leave idle between the shares go to the first.
  const std::size_t parts = calls == 0 ? 1 : calls;
  const std::size_t share = (limit + parts - 1) / parts;
  const std::size_t threads = share < free ? share : free;
  return threads == 0 ? 1 : threads;
}

// How long a forward on a pool may run before it finishes on its calling thread: twice the
// network's fastest forward on one thread (`alone_ms`), at least a millisecond. Not sooner: under
// load from other programs a forward on a pool slows down several times and still beats one
// thread, whose forwards that load slows too. Milliseconds.
inline double forward_deadline_ms(double alone_ms) {
  return 2.0 * (alone_ms < 0.5 ? 0.5 : alone_ms);
}

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_THREAD_POLICY_H
