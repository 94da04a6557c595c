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

std::size_t hardware_threads() {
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

ThreadLease::ThreadLease() {
  const std::size_t running = g_running.fetch_add(1) + 1;
  threads_ = threads_for_call(engine_thread_limit(), running);
  if (threads_ < 2) {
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
