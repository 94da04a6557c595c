// Loads the framelens shared library at run time and resolves its six functions by name, the
// way a host video application binds to it.
#ifndef FRAMELENS_APP_LIBRARY_LOADER_H
#define FRAMELENS_APP_LIBRARY_LOADER_H

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "framelens/framelens.h"

namespace framelens::app {

using InitializeFunction = void (*)();
using InitcamFunction = int (*)(int, bool);
using UpdatecamFunction = int (*)(int, bool, bool, bool, bool, const char*);
using DetectFunction = int (*)(cv::Mat, int, DetectionRecord**);
using DetectFaceFunction = int (*)(cv::Mat, int, int, int, bool, char**, char**, int*);
using DetectParkingLotFunction = int (*)(cv::Mat, int, ParkingRecord**);

// The library's entry points, all resolved.
struct LibraryFunctions {
  InitializeFunction initialize = nullptr;
  InitcamFunction initcam = nullptr;
  UpdatecamFunction updatecam = nullptr;
  DetectFunction detect = nullptr;
  DetectFaceFunction detect_face = nullptr;
  DetectParkingLotFunction detect_parking_lot = nullptr;
};

// A library that cannot be loaded, or lacks one of the functions; the text names which.
class LibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LoadedLibrary {
 public:
  // Loads path and resolves the six functions; throws LibraryError.
  static std::unique_ptr<LoadedLibrary> load(const std::filesystem::path& path);
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  const LibraryFunctions& functions() const { return functions_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  LoadedLibrary(void* handle, std::filesystem::path path, LibraryFunctions functions);
  void* handle_;
  std::filesystem::path path_;
  LibraryFunctions functions_;
};

// The platform's file name of the library: libframelens.so, libframelens.dylib, framelens.dll.
const char* library_file_name();

// The folder of the running executable (falls back to argv0's folder, then the current one).
std::filesystem::path executable_dir(const char* argv0);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_LIBRARY_LOADER_H
