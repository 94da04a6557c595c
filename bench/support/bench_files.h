// What the benchmarks need around the library: the shared models and media beside the project,
// a private folder with the darknet files under their fixed names, and releasing a state's
// models at the end.
#ifndef FRAMELENS_BENCH_SUPPORT_BENCH_FILES_H
#define FRAMELENS_BENCH_SUPPORT_BENCH_FILES_H

#include <filesystem>
#include <string>

#include "registry/library_state.h"

namespace framelens::bench {

// The shared folder: $FRAMELENS_SHARED_DIR if set, else the one configured at build time
// (../shared beside the project by default), as for the tests.
std::filesystem::path shared_dir();

// shared_dir()/relative, or an empty path when that file does not exist.
std::filesystem::path shared_file(const std::string& relative);

// shared_dir()/relative; throws std::runtime_error naming the path when it is missing.
std::filesystem::path required_shared_file(const std::string& relative);

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes dir the current directory (the library reads the darknet files relative to it) until
// destroyed.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::filesystem::path& dir);
  ~ScopedCurrentDir();
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::filesystem::path previous_;
};

// Links cfg and weights into dir under the names the library loads: cfg/yolov4.cfg and
// yolov4.weights.
void lay_out_darknet(const std::filesystem::path& dir, const std::filesystem::path& cfg,
                     const std::filesystem::path& weights);

// Deletes every model the cameras of state hold (the library itself keeps them at unload).
void release_models(LibraryState& state);

}  // namespace framelens::bench

#endif  // FRAMELENS_BENCH_SUPPORT_BENCH_FILES_H
