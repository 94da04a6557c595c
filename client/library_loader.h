// Loads the framelens shared library at run time and resolves its six functions by name, the
// way a host video application binds to it.
#ifndef FRAMELENS_CLIENT_LIBRARY_LOADER_H
#define FRAMELENS_CLIENT_LIBRARY_LOADER_H

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "framelens/framelens.h"

namespace framelens::app {

// The host's view of each function is the library's declaration, so the compiler checks it.
using InitializeFunction = decltype(&::initialize);
using InitcamFunction = decltype(&::initcam);
using UpdatecamFunction = decltype(&::updatecam);
using DetectFunction = decltype(&::detect);
using DetectFaceFunction = decltype(&::detect_face);
using DetectParkingLotFunction = decltype(&::detect_parking_lot);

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
  // As load, without first checking that the file exists: a bare file name goes through the
  // system's library search (dlopen, LoadLibrary).
  static std::unique_ptr<LoadedLibrary> open(const std::filesystem::path& path_or_name);
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  const LibraryFunctions& functions() const { return functions_; }

 private:
  LoadedLibrary(void* handle, LibraryFunctions functions);
  void* handle_;
  LibraryFunctions functions_;
};

// The platform's file name of the library: libframelens.so, libframelens.dylib, framelens.dll.
const char* library_file_name();

// The installed library relative to the installed program's folder (from the install layout).
const char* installed_library_from_program();

// The library the program loads by default: the one next to it (a build folder, or Windows,
// where both are installed in bin), else the installed one, found relative to program_dir.
std::filesystem::path default_library_path(const std::filesystem::path& program_dir);

// The folder of the running executable (falls back to argv0's folder, then the current one).
std::filesystem::path executable_dir(const char* argv0);

}  // namespace framelens::app

#endif  // FRAMELENS_CLIENT_LIBRARY_LOADER_H
