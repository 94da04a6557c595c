#include "support/bench_files.h"

#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include "components/darknet/detector.h"
#include "components/scrfd/scrfd.h"
#include "components/yolov6/yolov6.h"

namespace framelens::bench {

namespace fs = std::filesystem;

fs::path shared_dir() {
  if (const char* from_env = std::getenv("FRAMELENS_SHARED_DIR"); from_env && *from_env) {
    return from_env;
  }
  return FRAMELENS_SHARED_DIR;
}

fs::path shared_file(const std::string& relative) {
  fs::path path = shared_dir() / relative;
  std::error_code error;
  return fs::is_regular_file(path, error) ? path : fs::path();
}

fs::path required_shared_file(const std::string& relative) {
  const fs::path path = shared_file(relative);
  if (path.empty()) {
    throw std::runtime_error("needs " + (shared_dir() / relative).string() +
                             " (the shared models/media folder beside the project, or "
                             "FRAMELENS_SHARED_DIR)");
  }
  return path;
}

TempDir::TempDir() {
  // A fresh name from a random number: create_directory fails for a name that exists.
  std::random_device seed;
  std::mt19937_64 random(seed());
  const fs::path temp = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const fs::path candidate = temp / ("framelens-bench-" + std::to_string(random()));
    std::error_code error;
    if (fs::create_directory(candidate, error)) path_ = candidate;
  }
  if (path_.empty()) throw std::runtime_error("cannot create a folder in " + temp.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ScopedCurrentDir::ScopedCurrentDir(const fs::path& dir) : previous_(fs::current_path()) {
  fs::current_path(dir);
}

ScopedCurrentDir::~ScopedCurrentDir() {
  std::error_code ignored;
  fs::current_path(previous_, ignored);
}

void lay_out_darknet(const fs::path& dir, const fs::path& cfg, const fs::path& weights) {
  fs::create_directories(dir / "cfg");
  fs::create_symlink(fs::absolute(cfg), dir / "cfg" / "yolov4.cfg");
  fs::create_symlink(fs::absolute(weights), dir / "yolov4.weights");
}

void release_models(LibraryState& state) {
  std::lock_guard<RegistryLock> guard(state.registry_lock);
  for (auto& [id, context] : state.registry) {
    context.objects.publish(nullptr);
    context.faces.publish(nullptr);
    context.parking.publish(nullptr);
  }
}

}  // namespace framelens::bench
