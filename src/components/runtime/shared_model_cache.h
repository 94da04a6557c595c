// Lets every camera whose model comes from the same files use one pool of loaded instances.
// The cache holds its pools weakly: the pool goes when the last model using it is released.
#ifndef FRAMELENS_COMPONENTS_SHARED_MODEL_CACHE_H
#define FRAMELENS_COMPONENTS_SHARED_MODEL_CACHE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "components/runtime/inference_target.h"
#include "components/runtime/instance_pool.h"

namespace framelens {

// A model's files as the cache knows them: each path made canonical (so that a relative path
// keeps naming the same file when the current directory changes), and their identity.
struct ModelFiles {
  std::vector<std::string> paths;
  std::string key;
  std::uintmax_t bytes = 0;  // all files together
};

// Identity of a model's files: each path made canonical, with its size and modification time,
// so that a file replaced on disk is loaded afresh. Throws std::runtime_error naming a file
// that does not exist.
ModelFiles identify_model_files(const std::vector<std::string>& paths);
std::string model_files_key(const std::vector<std::string>& paths);

// The part of a pool's key that the inference target makes: a network loaded for one target is
// not an instance of the same network for another.
std::string model_variant(InferenceTarget target);

// How many instances a pool of one network may hold.
//
// cv::dnn runs each layer of a forward on OpenCV's thread pool, but only one parallel region
// runs at a time in the process: a forward that starts one while another thread's is running
// does that layer on its own thread alone. One camera thus gets every core OpenCV has, and N
// forwards at once keep up to cv_threads + N - 1 threads busy, which fills the gaps that one
// forward leaves (layers too small to spread, the steps between layers). Throughput therefore
// follows the number of forwards at once, also beyond the cores (the benchmark report has the
// figures): a camera waiting its turn for a network loses what its own forward would have
// filled in.
//
// A small network (weights of kSmallNetworkBytes at most: yolo-fastest, SCRFD, YOLOv6n,
// yolov4-tiny) may have an instance for every camera that calls at once, up to
// kMostPoolInstances and within the budget, on any number of cores. The pool only grows when
// a caller finds no idle instance, and releases instances left idle (InstancePool), so the
// count follows the overlap of the calls.
//
// A large network costs memory per instance (yolov4: 245 MB of weights, about 700 MB resident
// with its layer buffers), so a pool's instances hold at most kPoolWeightsBudget of weights
// together and no more than `cores` of them (eight of yolov4), so many cameras of a large
// network take a bounded share of memory rather than one copy each (the benchmark report has
// what that costs in throughput and saves in memory). The exception is a host that gives OpenCV
// fewer threads: then as many instances as it takes to cover the cores are allowed (cv_threads x
// instances >= cores), since each forward runs on fewer cores.
//
// The result is at least 1. model_bytes 0 means a model of unknown size, which gets `cores`.
constexpr std::uintmax_t kPoolWeightsBudget = std::uintmax_t{2} << 30;
constexpr std::size_t kMostPoolInstances = 64;
constexpr std::uintmax_t kSmallNetworkBytes = std::uintmax_t{64} << 20;
std::size_t pool_capacity_for(std::uintmax_t model_bytes, unsigned cores, int cv_threads);

// The instances of a pool of a model of model_bytes on this machine: the build setting
// FRAMELENS_NETWORK_POOL_SIZE when it is above 0, else pool_capacity_for with the cores OpenCV
// sees (cv::getNumberOfCPUs, which follows CPU affinity and quotas) and OpenCV's thread count
// as the host left it when the pool is made.
std::size_t default_pool_capacity(std::uintmax_t model_bytes = 0);

class SharedModelCache {
 public:
  // pool_capacity 0: each pool gets default_pool_capacity of its model's size; otherwise every
  // pool gets pool_capacity instances at most.
  // idling: when the pools release idle instances.
  explicit SharedModelCache(std::size_t pool_capacity = 0, PoolIdling idling = PoolIdling())
      : pool_capacity_(pool_capacity), idling_(std::move(idling)) {}
  SharedModelCache(const SharedModelCache&) = delete;
  SharedModelCache& operator=(const SharedModelCache&) = delete;

  // The live pool for (Instance, key), or a new one built with factory (which may throw), for a
  // model whose files take model_bytes (0: unknown).
  template <typename Instance>
  std::shared_ptr<InstancePool<Instance>> pool(const std::string& key,
                                               typename InstancePool<Instance>::Factory factory,
                                               std::uintmax_t model_bytes = 0) {
    const std::string full_key = std::string(typeid(Instance).name()) + '\n' + key;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = pools_.find(full_key);
    if (found != pools_.end()) {
      if (std::shared_ptr<void> live = found->second.pool.lock()) {
        return std::static_pointer_cast<InstancePool<Instance>>(live);
      }
    }
    auto created = std::make_shared<InstancePool<Instance>>(std::move(factory),
                                                            capacity_for(model_bytes), idling_);
    pools_[full_key] = Entry{created, [](const void* pool) {
                               return static_cast<const InstancePool<Instance>*>(pool)->created();
                             }};
    prune();
    return created;
  }

  // The capacity given at construction (0: automatic).
  std::size_t pool_capacity() const { return pool_capacity_; }
  std::size_t capacity_for(std::uintmax_t model_bytes) const {
    return pool_capacity_ > 0 ? pool_capacity_ : default_pool_capacity(model_bytes);
  }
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
  const PoolIdling idling_;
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
  return cache->template pool<Instance>(
      key,
      [load, identity = *identity] {
        if (identify_model_files(identity.paths).key != identity.key) {
          throw std::runtime_error("model files changed on disk since they were loaded: " +
                                   identity.paths.front());
        }
        return load(identity.paths);
      },
      identity->bytes);
}

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_SHARED_MODEL_CACHE_H
