// Lets every camera whose model comes from the same files use one pool of loaded instances.
// The cache holds its pools weakly: the pool goes when the last model using it is released.
#ifndef FRAMELENS_COMPONENTS_SHARED_MODEL_CACHE_H
#define FRAMELENS_COMPONENTS_SHARED_MODEL_CACHE_H

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "components/instance_pool.h"

namespace framelens {

// Identity of a model's files: each path made canonical, with its size and modification time,
// so that a file replaced on disk is loaded afresh. Throws std::runtime_error naming a file
// that does not exist.
std::string model_files_key(const std::vector<std::string>& paths);

// Number of instances per pool when none is configured: follows the machine's cores.
std::size_t default_pool_capacity();

class SharedModelCache {
 public:
  explicit SharedModelCache(std::size_t pool_capacity = default_pool_capacity())
      : pool_capacity_(pool_capacity == 0 ? 1 : pool_capacity) {}
  SharedModelCache(const SharedModelCache&) = delete;
  SharedModelCache& operator=(const SharedModelCache&) = delete;

  // The live pool for (Instance, key), or a new one built with factory (which may throw).
  template <typename Instance>
  std::shared_ptr<InstancePool<Instance>> pool(const std::string& key,
                                               typename InstancePool<Instance>::Factory factory) {
    const std::string full_key = std::string(typeid(Instance).name()) + '\n' + key;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = pools_.find(full_key);
    if (found != pools_.end()) {
      if (std::shared_ptr<void> live = found->second.lock()) {
        return std::static_pointer_cast<InstancePool<Instance>>(live);
      }
    }
    auto created = std::make_shared<InstancePool<Instance>>(std::move(factory), pool_capacity_);
    pools_[full_key] = created;
    prune();
    return created;
  }

  std::size_t pool_capacity() const { return pool_capacity_; }
  // Pools still in use by some model.
  std::size_t live_pools() const;

 private:
  void prune();

  const std::size_t pool_capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, std::weak_ptr<void>> pools_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_SHARED_MODEL_CACHE_H
