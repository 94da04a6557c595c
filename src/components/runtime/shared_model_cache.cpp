#include "components/runtime/shared_model_cache.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <opencv2/core/utility.hpp>

namespace framelens {

#ifndef FRAMELENS_NETWORK_POOL_SIZE
#define FRAMELENS_NETWORK_POOL_SIZE 0
#endif

ModelFiles identify_model_files(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  ModelFiles files;
  for (const std::string& path : paths) {
    std::error_code error;
    const fs::path canonical = fs::canonical(path, error);
    if (error) throw std::runtime_error("model file not found: " + path);
    const auto size = fs::file_size(canonical, error);
    if (error) throw std::runtime_error("model file unreadable: " + path);
    const auto modified = fs::last_write_time(canonical, error).time_since_epoch().count();
    if (error) throw std::runtime_error("model file unreadable: " + path);
    files.paths.push_back(canonical.string());
    files.bytes += size;
    files.key +=
        canonical.string() + '|' + std::to_string(size) + '|' + std::to_string(modified) + '\n';
  }
  return files;
}

std::string model_files_key(const std::vector<std::string>& paths) {
  return identify_model_files(paths).key;
}

std::string model_variant(InferenceTarget target) {
  return "dnn backend " + std::to_string(target.backend) + ", target " +
         std::to_string(target.target);
}

std::size_t pool_capacity_for(std::uintmax_t model_bytes, unsigned cores, int cv_threads) {
  const std::size_t most = std::max(1u, cores);
  if (model_bytes == 0) return most;
  const std::uintmax_t within_budget = kPoolWeightsBudget / model_bytes;
  if (model_bytes <= kSmallNetworkBytes) {  // one for every camera calling at once
    return static_cast<std::size_t>(std::min<std::uintmax_t>(within_budget, kMostPoolInstances));
  }
  const std::size_t threads = static_cast<std::size_t>(std::max(1, cv_threads));
  const std::size_t to_cover_the_cores = (most + threads - 1) / threads;
  return std::clamp<std::size_t>(
      std::max(static_cast<std::size_t>(within_budget), to_cover_the_cores), 1, most);
}

std::size_t default_pool_capacity(std::uintmax_t model_bytes) {
  if (FRAMELENS_NETWORK_POOL_SIZE > 0) return FRAMELENS_NETWORK_POOL_SIZE;
  return pool_capacity_for(model_bytes, static_cast<unsigned>(std::max(1, cv::getNumberOfCPUs())),
                           cv::getNumThreads());
}

std::size_t SharedModelCache::live_pools() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(pools_.begin(), pools_.end(),
                    [](const auto& entry) { return !entry.second.pool.expired(); }));
}

std::size_t SharedModelCache::live_instances() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t instances = 0;
  for (const auto& [key, entry] : pools_) {
    if (const std::shared_ptr<void> pool = entry.pool.lock())
      instances += entry.created(pool.get());
  }
  return instances;
}

void SharedModelCache::prune() {
  for (auto it = pools_.begin(); it != pools_.end();) {
    it = it->second.pool.expired() ? pools_.erase(it) : std::next(it);
  }
}

}  // namespace framelens
