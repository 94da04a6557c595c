#include "components/xnnpack/thread_policy.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <pthreadpool.h>

namespace framelens {
namespace nhwc {
namespace {

std::atomic<std::size_t> g_limit{0};
std::atomic<std::size_t> g_running{0};
std::atomic<std::size_t> g_cap{0};  // 0: no cap below the limit
std::atomic<std::size_t> g_in_time{0};
constexpr std::size_t kForwardsBeforeGrowing = 32;

// Idle pools by thread count. They live as long as the process: the library may be unloaded
// while a pool's threads sleep, so they are destroyed at exit by this owner.
struct PoolShelf {
  std::mutex mutex;
  std::map<std::size_t, std::vector<pthreadpool_t>> idle;
  std::size_t threads_created = 0;

  ~PoolShelf() {
    for (auto& entry : idle) {
      for (pthreadpool_t pool : entry.second) pthreadpool_destroy(pool);
    }
  }
};

PoolShelf& shelf() {
  static PoolShelf instance;
  return instance;
}

#if defined(__SANITIZE_THREAD__)
#define FRAMELENS_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FRAMELENS_THREAD_SANITIZER 1
#endif
#endif

std::size_t hardware_threads() {
#ifdef FRAMELENS_THREAD_SANITIZER
  // pthreadpool hands work over with atomics and futexes that ThreadSanitizer cannot see, so
  // under it every forward runs on its calling thread (where the callers' own races still show).
  return 1;
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void nothing(void*, std::size_t) {}

}  // namespace

void set_engine_thread_limit(std::size_t threads) {
  g_limit.store(threads);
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
    g_cap.store(std::max<std::size_t>(1, threads / 2));
    g_in_time.store(0);
    return;
  }
  const std::size_t cap = engine_thread_cap();
  if (threads < 2 && cap > 1) return;
  if (threads >= cap && cap < engine_thread_limit() &&
      g_in_time.fetch_add(1) + 1 >= kForwardsBeforeGrowing) {
    g_in_time.store(0);
    g_cap.store(std::min(engine_thread_limit(), std::max<std::size_t>(2, cap * 2)));
  }
}

ThreadLease::ThreadLease(bool alone) {
  const std::size_t running = g_running.fetch_add(1) + 1;
  threads_ = std::min(threads_for_call(engine_thread_limit(), running), engine_thread_cap());
  if (threads_ < 2 || alone) {
    threads_ = 1;
    return;
  }
  PoolShelf& s = shelf();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<pthreadpool_t>& idle = s.idle[threads_];
    if (!idle.empty()) {
      pool_ = idle.back();
      idle.pop_back();
      return;
    }
    // Pools are only created while the threads already made stay within a few times the cores,
    // however the calls' timing falls; past that a call runs on its own thread.
    if (s.threads_created + threads_ > 4 * hardware_threads()) {
      threads_ = 1;
      return;
    }
    s.threads_created += threads_;
  }
  pool_ = pthreadpool_create(threads_);
  if (pool_ == nullptr) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.threads_created -= threads_;
    threads_ = 1;
  }
}

ThreadLease::~ThreadLease() {
  if (pool_ != nullptr) {
    // Workers sleep from here instead of spinning for a next operator that may be seconds away.
    pthreadpool_parallelize_1d(pool_, nothing, nullptr, threads_, PTHREADPOOL_FLAG_YIELD_WORKERS);
    PoolShelf& s = shelf();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.idle[threads_].push_back(pool_);
  }
  g_running.fetch_sub(1);
}

}  // namespace nhwc
}  // namespace framelens
