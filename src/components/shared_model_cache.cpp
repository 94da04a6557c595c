#include "components/shared_model_cache.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace framelens {

#ifndef FRAMELENS_NETWORK_POOL_SIZE
#define FRAMELENS_NETWORK_POOL_SIZE 0
#endif

std::string model_files_key(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  std::string key;
  for (const std::string& path : paths) {
    std::error_code error;
    const fs::path canonical = fs::canonical(path, error);
    if (error) throw std::runtime_error("model file not found: " + path);
    const auto size = fs::file_size(canonical, error);
    if (error) throw std::runtime_error("model file unreadable: " + path);
    const auto modified = fs::last_write_time(canonical, error).time_since_epoch().count();
    key += canonical.string() + '|' + std::to_string(size) + '|' + std::to_string(modified) + '\n';
  }
  return key;
}

std::size_t default_pool_capacity() {
  if (FRAMELENS_NETWORK_POOL_SIZE > 0) return FRAMELENS_NETWORK_POOL_SIZE;
  // One forward already spreads over every core through cv::dnn's thread pool; a few
  // instances are enough to overlap one call's pre- and post-processing with another's forward.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores / 4, 1, 4);
}

std::size_t SharedModelCache::live_pools() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      pools_.begin(), pools_.end(), [](const auto& entry) { return !entry.second.expired(); }));
}

void SharedModelCache::prune() {
  for (auto it = pools_.begin(); it != pools_.end();) {
    it = it->second.expired() ? pools_.erase(it) : std::next(it);
  }
}

}  // namespace framelens
