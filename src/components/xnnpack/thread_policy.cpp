#include "components/xnnpack/thread_policy.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <pthreadpool.h>

namespace framelens {
namespace nhwc {
namespace {

#if defined(__SANITIZE_THREAD__)
#define FRAMELENS_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FRAMELENS_THREAD_SANITIZER 1
#endif
#endif

#ifdef FRAMELENS_THREAD_SANITIZER
// pthreadpool hands work over with atomics and futexes that ThreadSanitizer cannot see, so under
// it every forward runs on its calling thread (where the callers' own races still show), and no
// forward waits for another, so that concurrent forwards stay concurrent.
constexpr bool kPools = false;
#else
constexpr bool kPools = true;
#endif

std::size_t cores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::size_t hardware_threads() {
  return kPools ? cores() : 1;
}

std::atomic<std::size_t> g_limit{0};
std::atomic<std::size_t> g_cap{0};  // 0: no cap below the limit
std::atomic<std::size_t> g_in_time{0};
// Forwards in time at the cap before it doubles; doubled (up to the most) by each late forward
// at a cap that had grown, so that steady load from other programs costs few late forwards.
constexpr std::size_t kFewestBeforeGrowing = 32;
constexpr std::size_t kMostBeforeGrowing = 256;
std::atomic<std::size_t> g_before_growing{kFewestBeforeGrowing};
std::atomic<bool> g_grown{false};

// The forwards running and waiting, their threads, and the idle pools by thread count. The pools
// live as long as the process: the library may be unloaded while a pool's threads sleep, so they
// are destroyed at exit by this owner.
struct PoolShelf {
  std::mutex mutex;
  std::map<std::size_t, std::condition_variable*> waiting;  // by ticket
  std::size_t next_ticket = 0;  // forwards are admitted in the order they asked
  std::size_t serving = 0;
  std::size_t running = 0;  // forwards between admission and release
  std::size_t held = 0;     // their threads, each calling thread included
  std::size_t pooled = 0;   // of them, forwards on a pool
  double calls = 1;         // the most forwards overlapping, decaying at each start
  std::map<std::size_t, std::vector<pthreadpool_t>> idle;
  std::size_t pool_threads = 0;  // the threads of every pool made and not yet closed

  // Wakes the forward whose turn it is, if it waits; the others sleep on.
  void wake_next() {
    const auto next = waiting.find(serving);
    if (next != waiting.end()) next->second->notify_one();
  }

  ~PoolShelf() {
    for (auto& entry : idle) {
      for (pthreadpool_t pool : entry.second) pthreadpool_destroy(pool);
    }
  }

  // Idle pools of sizes other than `keep` to close so that `wanted` more threads fit within
  // `most`; empty, and nothing taken, when even closing every one would not make room.
  std::vector<pthreadpool_t> make_room(std::size_t wanted, std::size_t keep, std::size_t most) {
    std::vector<pthreadpool_t> closed;
    std::size_t idle_threads = 0;
    for (const auto& entry : idle) {
      if (entry.first != keep) idle_threads += entry.first * entry.second.size();
    }
    if (pool_threads + wanted > most + idle_threads) return closed;
    for (auto& entry : idle) {
      while (pool_threads + wanted > most && entry.first != keep && !entry.second.empty()) {
        closed.push_back(entry.second.back());
        entry.second.pop_back();
        pool_threads -= entry.first;
      }
    }
    return closed;
  }
};

PoolShelf& shelf() {
  static PoolShelf instance;
  return instance;
}

void nothing(void*, std::size_t) {}

}  // namespace

void set_engine_thread_limit(std::size_t threads) {
  g_limit.store(threads);
  // A new limit starts afresh: a cap left by late forwards at the old one does not carry over.
  g_cap.store(0);
  g_in_time.store(0);
  g_before_growing.store(kFewestBeforeGrowing);
  g_grown.store(false);
}

std::size_t engine_thread_limit() {
  const std::size_t limit = g_limit.load();
  return limit == 0 ? hardware_threads() : limit;
}

std::size_t engine_thread_cap() {
  const std::size_t limit = engine_thread_limit();
  const std::size_t cap = g_cap.load();
  return cap == 0 || cap > limit ? limit : cap;
}

void note_forward(std::size_t threads, bool late) {
  if (late) {
    if (g_grown.exchange(false)) {
      g_before_growing.store(std::min(kMostBeforeGrowing, 2 * g_before_growing.load()));
    }
    g_cap.store(std::max<std::size_t>(1, threads / 2));
    g_in_time.store(0);
    return;
  }
  const std::size_t cap = engine_thread_cap();
  const std::size_t limit = engine_thread_limit();
  if (cap >= limit) {
    // A long run in time at the limit: the load that made forwards late has gone.
    if (g_in_time.fetch_add(1) + 1 >= kMostBeforeGrowing) {
      g_in_time.store(0);
      g_grown.store(false);
      g_before_growing.store(kFewestBeforeGrowing);
    }
    return;
  }
  if (threads >= cap && g_in_time.fetch_add(1) + 1 >= g_before_growing.load()) {
    g_in_time.store(0);
    g_grown.store(true);
    g_cap.store(std::min(limit, std::max<std::size_t>(2, cap * 2)));
  }
}

ThreadLease::ThreadLease(std::size_t most) {
  PoolShelf& s = shelf();
  const std::size_t most_pool_threads = 4 * hardware_threads();
  std::vector<pthreadpool_t> closed;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    // While a forward runs on a pool, another starts only when a core is free for its calling
    // thread: one more thread than cores would stall every operator of the forward whose worker
    // it displaces. Forwards each on their calling thread alone share the cores as the system
    // shares them among threads (and with other programs, which a fixed count would lose to).
    const std::size_t ticket = s.next_ticket++;
    const auto in_use = [&] {
      CoresInUse u;
      u.cores = cores();
      u.held = s.held;
      u.pooled = s.pooled;
      u.forwards = s.running + (s.next_ticket - s.serving);
      u.calls = CallInProgress::now();
      return u;
    };
    const auto may_start = [&] { return ticket == s.serving && in_use().may_start(); };
    if (kPools && !may_start()) {
      std::condition_variable turn;
      s.waiting[ticket] = &turn;
      // This forward's call has left the calls between forwards, which may free a core for the
      // forward whose turn it is.
      s.wake_next();
      turn.wait(lock, may_start);
      s.waiting.erase(ticket);
    }
    const CoresInUse u = in_use();
    ++s.serving;
    ++s.running;
    const double now = static_cast<double>(u.overlapping());
    s.calls = std::max(now, 0.96875 * s.calls + 0.03125 * now);
    const auto calls = static_cast<std::size_t>(s.calls + 0.5);
    threads_ =
        std::min(threads_for_call(engine_thread_limit(), calls, u.free()), engine_thread_cap());
    threads_ = std::max<std::size_t>(1, std::min(threads_, most));
    if (!kPools) threads_ = 1;
    if (threads_ >= 2) {
      std::vector<pthreadpool_t>& idle = s.idle[threads_];
      if (!idle.empty()) {
        pool_ = idle.back();
        idle.pop_back();
      } else {
        // Pools are only made while every pool's threads stay within a few times the cores,
        // however the calls' timing falls; idle pools of other sizes make way for this one.
        closed = s.make_room(threads_, threads_, most_pool_threads);
        if (s.pool_threads + threads_ > most_pool_threads) {
          threads_ = 1;
        } else {
          s.pool_threads += threads_;
        }
      }
    }
    s.held += threads_;
    if (threads_ >= 2) ++s.pooled;
    s.wake_next();
  }
  for (pthreadpool_t pool : closed) pthreadpool_destroy(pool);
  if (threads_ < 2 || pool_ != nullptr) return;
  pool_ = pthreadpool_create(threads_);
  if (pool_ == nullptr) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pool_threads -= threads_;
    s.held -= threads_ - 1;
    --s.pooled;
    threads_ = 1;
    s.wake_next();
  }
}

ThreadLease::~ThreadLease() {
  PoolShelf& s = shelf();
  if (pool_ != nullptr) {
    // Workers sleep from here instead of spinning for a next operator that may be seconds away.
    pthreadpool_parallelize_1d(pool_, nothing, nullptr, threads_, PTHREADPOOL_FLAG_YIELD_WORKERS);
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  if (pool_ != nullptr) {
    s.idle[threads_].push_back(pool_);
    --s.pooled;
  }
  s.held -= threads_;
  --s.running;
  s.wake_next();
}

}  // namespace nhwc
}  // namespace framelens
