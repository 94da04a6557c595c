// A bounded pool of interchangeable instances (loaded networks with their working buffers):
// callers lease one for a call, so calls of different cameras run at once while the number of
// loaded copies stays small.
//
// When more callers want an instance than the pool has, they wait in line and each returned
// instance goes to the caller that has waited longest: with more cameras than instances every
// camera gets its turn, rather than the ones whose threads happen to wake first.
#ifndef FRAMELENS_COMPONENTS_INSTANCE_POOL_H
#define FRAMELENS_COMPONENTS_INSTANCE_POOL_H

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

template <typename Instance>
class InstancePool {
 public:
  using Factory = std::function<std::unique_ptr<Instance>()>;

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
  InstancePool(Factory factory, std::size_t capacity)
      : factory_(std::move(factory)), capacity_(capacity == 0 ? 1 : capacity), limit_(capacity_) {
    idle_.push_back(make_instance());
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
    if (waiting_.empty() && !idle_.empty()) {
      std::unique_ptr<Instance> instance = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(instance));
    }
    if (created_ < limit_) {
      ++created_;
      lock.unlock();
      std::unique_ptr<Instance> instance = try_make_instance();  // loading runs outside the lock
      if (instance) return Lease(this, std::move(instance));
      lock.lock();
      --created_;
      limit_ = created_;
      if (!idle_.empty() && waiting_.empty()) {  // returned while this call was loading
        instance = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(instance));
      }
    }
    Waiter me;
    waiting_.push_back(&me);
    me.handed_over.wait(lock, [&] { return me.instance != nullptr; });
    return Lease(this, std::move(me.instance));
  }

  std::size_t capacity() const { return capacity_; }
  // Instances loaded so far (at most capacity).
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

  void give_back(std::unique_ptr<Instance> instance) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty()) {
      idle_.push_back(std::move(instance));
      return;
    }
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    next->instance = std::move(instance);
    next->handed_over.notify_one();  // under the lock: the waiter's condition lives on its stack
  }

  Factory factory_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Instance>> idle_;
  std::deque<Waiter*> waiting_;  // oldest first
  std::size_t created_ = 0;
  std::size_t limit_;  // capacity, or what was reached when a load failed
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_INSTANCE_POOL_H
