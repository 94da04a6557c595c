// Lets every camera whose model comes from the same files use one pool of loaded instances.
// The cache holds its pools weakly: the pool goes when the last model using it is released.
#ifndef FRAMELENS_COMPONENTS_SHARED_MODEL_CACHE_H
#define FRAMELENS_COMPONENTS_SHARED_MODEL_CACHE_H

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "components/inference_target.h"
#include "components/instance_pool.h"

namespace framelens {

// A model's files as the cache knows them: each path made canonical (so that a relative path
// keeps naming the same file when the current directory changes), and their identity.
struct ModelFiles {
  std::vector<std::string> paths;
  std::string key;
};

// Identity of a model's files: each path made canonical, with its size and modification time,
// so that a file replaced on disk is loaded afresh. Throws std::runtime_error naming a file
// that does not exist.
ModelFiles identify_model_files(const std::vector<std::string>& paths);
std::string model_files_key(const std::vector<std::string>& paths);

// The part of a pool's key that the inference target makes: a network loaded for one target is
// not an instance of the same network for another.
std::string model_variant(InferenceTarget target);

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
      if (std::shared_ptr<void> live = found->second.pool.lock()) {
        return std::static_pointer_cast<InstancePool<Instance>>(live);
      }
    }
    auto created = std::make_shared<InstancePool<Instance>>(std::move(factory), pool_capacity_);
    pools_[full_key] = Entry{created, [](const void* pool) {
                               return static_cast<const InstancePool<Instance>*>(pool)->created();
                             }};
    prune();
    return created;
  }

  std::size_t pool_capacity() const { return pool_capacity_; }
  // Pools still in use by some model.
  std::size_t live_pools() const;
  // Instances loaded in those pools.
  std::size_t live_instances() const;

 private:
  struct Entry {
    std::weak_ptr<void> pool;
    std::size_t (*created)(const void* pool);
  };
  void prune();

  const std::size_t pool_capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> pools_;
};

// The pool of loaded instances behind one model object read from `files`.
//
// With a cache: the pool that every model of the same files (same contents on disk) and the
// same `variant` (what else changes the loaded instance, such as the inference target) shares.
// load is called with the canonical paths: now when no such pool is live, and later whenever
// the pool grows; each call first checks that the files are still the ones the pool was made
// from, so a pool never mixes instances of two versions of a model (a changed file fails the
// growth, and the pool serves with what it has).
//
// Without a cache: a private pool of one instance, loaded now from the paths as given. The same
// happens when the files cannot be identified (one is missing), so that load reports the fault
// in the model's own words.
//
// Either way a model that cannot be loaded fails here, with load's error.
template <typename Instance>
std::shared_ptr<InstancePool<Instance>> model_pool(
    SharedModelCache* cache, const std::vector<std::string>& files, const std::string& variant,
    std::function<std::unique_ptr<Instance>(const std::vector<std::string>& paths)> load) {
  std::optional<ModelFiles> identity;
  if (cache) {
    try {
      identity = identify_model_files(files);
    } catch (const std::runtime_error&) {
      identity.reset();
    }
  }
  if (!identity) {
    return std::make_shared<InstancePool<Instance>>([load, files] { return load(files); }, 1);
  }
  const std::string key = identity->key + "variant|" + variant + '\n';
  return cache->template pool<Instance>(key, [load, identity = *identity] {
    if (identify_model_files(identity.paths).key != identity.key) {
      throw std::runtime_error("model files changed on disk since they were loaded: " +
                               identity.paths.front());
    }
    return load(identity.paths);
  });
}

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_SHARED_MODEL_CACHE_H
