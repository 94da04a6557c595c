#include "library.h"

#include <string>
#include <system_error>
#include <vector>

#include "errors.h"

namespace framelens::python {

namespace fs = std::filesystem;

namespace {

std::unique_ptr<app::LoadedLibrary> open_library(const fs::path& path_or_name) {
  try {
    return app::LoadedLibrary::open(path_or_name);
  } catch (const app::LibraryError& error) {
    throw LibraryLoadFailure(error.what());
  }
}

bool is_file(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// The library's path: the one given, else the first candidate that exists (beside the module
// the build's or a wheel's libframelens.so, in the prefix's library folder the installed
// runtime library, libframelens.so.MAJOR, which needs no development files), else that
// installed name for the system's search.
fs::path choose_library(const std::optional<fs::path>& path, const fs::path& module_file,
                        std::vector<fs::path>& beside) {
  if (path) return *path;
  const fs::path module_dir = fs::absolute(module_file).parent_path();
  beside = {
      module_dir / app::library_file_name(),
      (module_dir / FRAMELENS_PYTHON_LIBRARY_FROM_MODULE / FRAMELENS_PYTHON_INSTALLED_LIBRARY_NAME)
          .lexically_normal()};
  for (const fs::path& candidate : beside) {
    if (is_file(candidate)) return candidate;
  }
  return FRAMELENS_PYTHON_INSTALLED_LIBRARY_NAME;
}

std::unique_ptr<app::LoadedLibrary> load_library(const fs::path& chosen, bool given,
                                                 const std::vector<fs::path>& beside) {
  if (given) {
    if (!is_file(chosen)) {
      throw LibraryLoadFailure("cannot load the framelens library " + chosen.string() +
                               ": no such file");
    }
    return open_library(chosen);
  }
  if (chosen.has_parent_path()) return open_library(chosen);
  try {
    return app::LoadedLibrary::open(chosen);
  } catch (const app::LibraryError& error) {
    throw LibraryLoadFailure(
        "cannot find the framelens library: it is neither next to the module (" +
        beside[0].string() + ") nor in the install's library folder (" + beside[1].string() +
        "), and the system's search failed (" + error.what() +
        "); give its path: framelens.Library(\"/path/to/" + app::library_file_name() + "\")");
  }
}

}  // namespace

Library::Library(const std::optional<fs::path>& path, const fs::path& module_file) {
  std::vector<fs::path> beside;
  path_ = choose_library(path, module_file, beside);
  loaded_ = load_library(path_, path.has_value(), beside);
  loaded_->functions().initialize();
}

}  // namespace framelens::python
