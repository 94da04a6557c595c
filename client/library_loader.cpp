/*
 * Opens a shared library at run time, binds six functions in it by name, and hands them out
 * through an object that holds the library handle. Three small wrappers (open, look up, close)
 * exist once for Windows and once for dlopen systems, so the class code is the same for both. load
 * checks the path and passes it to open, which throws before any object exists unless all six
 * names resolve. The remaining functions find the library: executable_dir gives the running
 * program's folder, and default_library_path picks a file relative to such a folder.
 */
#include "client/library_loader.h"

#include "client/path_text.h"

#include <system_error>
#include <vector>

#include "client/windows_api.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#endif

namespace framelens::app {

namespace {

#if defined(_WIN32)
// Call this straight after the failing call: the error code is kept per thread, and a later
// Windows call may overwrite it.
std::string last_error_text() {
  const DWORD code = GetLastError();
  return std::system_category().message(static_cast<int>(code));
}
void* open_library(const std::filesystem::path& given, std::string& error) {
  // The library's own dependencies (OpenCV's DLLs) are looked for in the library's folder, then
  // in the system's safe places; that search needs an absolute path.
  std::error_code absolute_error;
  const std::filesystem::path path = std::filesystem::absolute(given, absolute_error);
  HMODULE module =
      LoadLibraryExW((absolute_error ? given : path).wstring().c_str(), nullptr,
                     LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) {
    error = last_error_text();
    return nullptr;
  }
  // Pinned, as on other systems: see below.
  HMODULE pinned = nullptr;
  // With FROM_ADDRESS the second argument is an address inside the module, not a name; a module
  // handle is its base address, so it serves here. The pin outlasts every FreeLibrary call.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(module), &pinned);
  return reinterpret_cast<void*>(module);
}
void* find_symbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void close_library(void* handle) {
  FreeLibrary(static_cast<HMODULE>(handle));
}
#else
void* open_library(const std::filesystem::path& path, std::string& error) {
  // RTLD_LOCAL keeps the library's symbols to itself; RTLD_NOW reports unresolved
  // dependencies here rather than at the first call. RTLD_NODELETE keeps it mapped after the
  // handle is closed: the library deliberately keeps its models alive until the process ends,
  // so its code stays with them and its own teardown runs at exit.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    // dlerror may return null, and building a std::string from null is undefined, hence the
    // substitute text.
    const char* text = dlerror();
    error = text != nullptr ? text : "unknown error";
  }
  return handle;
}
void* find_symbol(void* handle, const char* name) {
  dlerror();
  return dlsym(handle, name);
}
// Gives up this handle only; because of RTLD_NODELETE the code stays mapped.
void close_library(void* handle) {
  dlclose(handle);
}
#endif

// Function is deduced from the field passed in, so the cast takes the field's exact pointer type.
// A name that is not found is added to missing and leaves the field null, which lets open report
// all absent names at once.
template <typename Function>
void resolve(void* handle, const char* name, Function& function,
             std::vector<std::string>& missing) {
  void* symbol = find_symbol(handle, name);
  if (symbol == nullptr) {
    missing.emplace_back(name);
    return;
  }
  function = reinterpret_cast<Function>(symbol);
}

}  // namespace

std::unique_ptr<LoadedLibrary> LoadedLibrary::load(const std::filesystem::path& path) {
  std::error_code ignored;
  // A path that cannot be queried counts as absent too, since the error code is ignored.
  if (!std::filesystem::exists(path, ignored)) {
    throw LibraryError("cannot load the framelens library " + utf8_of(path) +
                       ": no such file (give its path with --library PATH)");
  }
  return open(path);
}

std::unique_ptr<LoadedLibrary> LoadedLibrary::open(const std::filesystem::path& path) {
  std::string error;
  void* handle = open_library(path, error);
  if (handle == nullptr) {
    throw LibraryError("cannot load the framelens library " + utf8_of(path) + ": " + error);
  }
  LibraryFunctions functions;
  std::vector<std::string> missing;
  resolve(handle, "initialize", functions.initialize, missing);
  resolve(handle, "initcam", functions.initcam, missing);
  resolve(handle, "updatecam", functions.updatecam, missing);
  resolve(handle, "detect", functions.detect, missing);
  resolve(handle, "detect_face", functions.detect_face, missing);
  resolve(handle, "detect_parking_lot", functions.detect_parking_lot, missing);
  if (!missing.empty()) {
    // No object owns the handle yet, so it must be closed here before the throw.
    close_library(handle);
    std::string names;
    // With detect and detect_face missing, names becomes "detect, detect_face" and the message
    // says "functions".
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    throw LibraryError("the library " + utf8_of(path) + " lacks the function" +
                       (missing.size() > 1 ? "s " : " ") + names + " (is it a framelens library?)");
  }
  // The constructor is private, so std::make_unique cannot call it. From here on the object's
  // destructor closes the handle.
  return std::unique_ptr<LoadedLibrary>(new LoadedLibrary(handle, functions));
}

LoadedLibrary::LoadedLibrary(void* handle, LibraryFunctions functions)
    : handle_(handle), functions_(functions) {}

LoadedLibrary::~LoadedLibrary() {
  close_library(handle_);
}

const char* library_file_name() {
#if defined(_WIN32)
  return "framelens.dll";
#elif defined(__APPLE__)
  return "libframelens.dylib";
#else
  return "libframelens.so";
#endif
}

const char* installed_library_from_program() {
  return FRAMELENS_INSTALLED_LIBRARY_FROM_PROGRAM;
}

std::filesystem::path default_library_path(const std::filesystem::path& program_dir) {
  const std::filesystem::path beside = program_dir / library_file_name();
  // Folds ".." by text alone, without touching the disk: /opt/app/bin joined with ../lib/x.so
  // gives /opt/app/lib/x.so.
  const std::filesystem::path installed =
      (program_dir / installed_library_from_program()).lexically_normal();
  std::error_code error;
  // When neither file exists the result is still the path beside the program, so callers get a
  // path to name in an error.
  if (!std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error)) {
    return installed;
  }
  return beside;
}

std::filesystem::path executable_dir(const char* argv0) {
  std::error_code error;
#if defined(_WIN32)
  std::vector<wchar_t> buffer(32768);
  const DWORD length =
      GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // On truncation the call returns the full buffer size, so only a smaller length means a complete
  // path.
  if (length > 0 && length < buffer.size()) {
    return std::filesystem::path(std::wstring(buffer.data(), length)).parent_path();
  }
#elif defined(__APPLE__)
  std::vector<char> buffer(4096);
  uint32_t size = static_cast<uint32_t>(buffer.size());
  // A nonzero result means the buffer was too small; control then falls through to argv0. The path
  // given may contain symbolic links, which weakly_canonical resolves.
  if (_NSGetExecutablePath(buffer.data(), &size) == 0) {
    return std::filesystem::weakly_canonical(buffer.data(), error).parent_path();
  }
#else
  // On Linux this link names the running binary however it was started; where it cannot be read,
  // argv0 is tried next.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return self.parent_path();
#endif
  if (argv0 != nullptr && *argv0 != '\0') {
    // A relative argv0 is completed from the current directory, so this fallback is right only
    // while that directory is still the one the program started in.
    const auto from_argv = std::filesystem::absolute(argv0, error);
    if (!error) return from_argv.parent_path();
  }
  return std::filesystem::current_path();
}

}  // namespace framelens::app
