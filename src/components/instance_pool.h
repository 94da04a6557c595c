// A bounded pool of interchangeable instances (loaded networks with their working buffers):
// callers lease one for a call, so calls of different cameras run at once while the number of
// loaded copies stays small.
#ifndef FRAMELENS_COMPONENTS_INSTANCE_POOL_H
#define FRAMELENS_COMPONENTS_INSTANCE_POOL_H

#include <condition_variable>
#include <cstddef>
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
      : factory_(std::move(factory)), capacity_(capacity == 0 ? 1 : capacity) {
    idle_.push_back(make_instance());
    created_ = 1;
  }
  InstancePool(const InstancePool&) = delete;
  InstancePool& operator=(const InstancePool&) = delete;

  // An idle instance; a new one while fewer than capacity exist; else waits for one.
  Lease acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!idle_.empty()) {
        std::unique_ptr<Instance> instance = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(instance));
      }
      if (created_ < capacity_) break;
      returned_.wait(lock);
    }
    ++created_;
    lock.unlock();
    try {
      return Lease(this, make_instance());  // loading runs outside the lock
    } catch (...) {
      lock.lock();
      --created_;
      returned_.notify_one();
      throw;
    }
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t created() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
  }

 private:
  std::unique_ptr<Instance> make_instance() {
    std::unique_ptr<Instance> instance = factory_();
    if (!instance) throw std::runtime_error("instance factory returned nothing");
    return instance;
  }

  void give_back(std::unique_ptr<Instance> instance) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle_.push_back(std::move(instance));
    }
    returned_.notify_one();
  }

  Factory factory_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Instance>> idle_;
  std::size_t created_ = 0;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_INSTANCE_POOL_H
