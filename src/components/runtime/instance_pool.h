// A bounded pool of interchangeable instances (loaded networks with their working buffers):
// callers lease one for a call, so calls of different cameras run at once while the number of
// loaded copies stays small.
//
// When more callers want an instance than the pool has, they wait in line and each returned
// instance goes to the caller that has waited longest: with more cameras than instances every
// camera gets its turn, rather than the ones whose threads happen to wake first.
//
// The pool grows only when a caller finds no idle instance, so it holds as many instances as
// callers have overlapped (up to its capacity), and shrinks when the overlap goes: the most
// recently returned instance is handed out first, so the ones left over sink to the far end of
// the idle list, and an instance idle for longer than release_after is released when another
// is returned (the pool keeps at least one).
#ifndef FRAMELENS_COMPONENTS_INSTANCE_POOL_H
#define FRAMELENS_COMPONENTS_INSTANCE_POOL_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace framelens {

// When a pool releases idle instances, and the clock that tells (a test sets its own).
struct PoolIdling {
  using Clock = std::chrono::steady_clock;
  // Long enough that the cameras of a busy moment keep their instances between frames, even at
  // a frame every second or two; short enough that memory follows the load.
  Clock::duration release_after = std::chrono::seconds(5);
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

template <typename Instance>
class InstancePool {
 public:
  using Factory = std::function<std::unique_ptr<Instance>()>;
  using Clock = PoolIdling::Clock;

  // Returns its instance to the pool when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), instance_(std::move(other.instance_)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ && instance_) pool_->give_back(std::move(instance_));
    }
    Instance& operator*() const { return *instance_; }
    Instance* operator->() const { return instance_.get(); }

   private:
    friend class InstancePool;
    Lease(InstancePool* pool, std::unique_ptr<Instance> instance)
        : pool_(pool), instance_(std::move(instance)) {}
    InstancePool* pool_;
    std::unique_ptr<Instance> instance_;
  };

  // Builds the first instance at once, so that a model that cannot be loaded fails here.
  InstancePool(Factory factory, std::size_t capacity, PoolIdling idling = PoolIdling())
      : factory_(std::move(factory)),
        capacity_(capacity == 0 ? 1 : capacity),
        idling_(std::move(idling)),
        limit_(capacity_) {
    idle_.push_back({make_instance(), idling_.now()});
    created_ = 1;
  }
  InstancePool(const InstancePool&) = delete;
  InstancePool& operator=(const InstancePool&) = delete;

  // An idle instance; a new one while fewer than capacity exist; else waits in line for one.
  // When a new instance cannot be loaded (the files changed on disk, memory ran short), the
  // pool stops growing and the call waits for one of the instances it has: a detection that an
  // existing instance can serve never fails because a further copy could not be made.
  Lease acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (waiting_.empty() && !idle_.empty()) return Lease(this, take_newest_idle());
    if (created_ < limit_) {
      ++created_;
      lock.unlock();
      std::unique_ptr<Instance> instance = try_make_instance();  // loading runs outside the lock
      if (instance) return Lease(this, std::move(instance));
      lock.lock();
      --created_;
      limit_ = created_;
      if (!idle_.empty() && waiting_.empty()) {  // returned while this call was loading
        return Lease(this, take_newest_idle());
      }
    }
    Waiter me;
    waiting_.push_back(&me);
    me.handed_over.wait(lock, [&] { return me.instance != nullptr; });
    return Lease(this, std::move(me.instance));
  }

  std::size_t capacity() const { return capacity_; }
  // Instances loaded and not yet released (at most capacity).
  std::size_t created() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
  }
  // Callers waiting in line for an instance.
  std::size_t waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
  }

 private:
  // A caller waiting for an instance; give_back hands one over directly.
  struct Waiter {
    std::condition_variable handed_over;
    std::unique_ptr<Instance> instance;
  };

  // A new instance, or nothing when the factory fails with a std::exception. Other errors (a
  // thread's forced unwinding) pass through once the count is put right; the pool then stops
  // growing too, and the callers in line are served by the instances it has.
  std::unique_ptr<Instance> try_make_instance() {
    try {
      return make_instance();
    } catch (const std::exception&) {
      return nullptr;
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      --created_;
      limit_ = created_;
      throw;
    }
  }

  std::unique_ptr<Instance> make_instance() {
    std::unique_ptr<Instance> instance = factory_();
    if (!instance) throw std::runtime_error("instance factory returned nothing");
    return instance;
  }

  std::unique_ptr<Instance> take_newest_idle() {
    std::unique_ptr<Instance> instance = std::move(idle_.back().instance);
    idle_.pop_back();
    return instance;
  }

  void give_back(std::unique_ptr<Instance> instance) {
    std::vector<std::unique_ptr<Instance>> released;  // unloaded after the lock is let go
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty()) {
      const Clock::time_point now = idling_.now();
      idle_.push_back({std::move(instance), now});
      // The oldest idle instances sit at the front; the one just returned is never released.
      std::size_t stale = 0;
      while (stale + 1 < idle_.size() && created_ - stale > 1 &&
             now - idle_[stale].since > idling_.release_after) {
        ++stale;
      }
      for (std::size_t i = 0; i < stale; ++i) released.push_back(std::move(idle_[i].instance));
      idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(stale));
      created_ -= stale;
      return;
    }
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    next->instance = std::move(instance);
    next->handed_over.notify_one();  // under the lock: the waiter's condition lives on its stack
  }

  struct Idle {
    std::unique_ptr<Instance> instance;
    Clock::time_point since;  // when it was returned
  };

  Factory factory_;
  const std::size_t capacity_;
  const PoolIdling idling_;
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;       // the least recently returned first
  std::deque<Waiter*> waiting_;  // oldest first
  std::size_t created_ = 0;
  std::size_t limit_;  // capacity, or what was reached when a load failed
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_INSTANCE_POOL_H
