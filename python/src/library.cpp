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

std::unique_ptr<app::LoadedLibrary> find_library(const std::optional<fs::path>& path,
                                                 const fs::path& module_file) {
  if (path) {
    if (!is_file(*path)) {
      throw LibraryLoadFailure("cannot load the framelens library " + path->string() +
                               ": no such file");
    }
    return open_library(*path);
  }
  const fs::path module_dir = fs::absolute(module_file).parent_path();
  const std::vector<fs::path> beside = {
      module_dir / app::library_file_name(),
      (module_dir / FRAMELENS_PYTHON_LIBRARY_FROM_MODULE / app::library_file_name())
          .lexically_normal()};
  for (const fs::path& candidate : beside) {
    if (is_file(candidate)) return open_library(candidate);
  }
  try {
    return app::LoadedLibrary::open(app::library_file_name());
  } catch (const app::LibraryError& error) {
    throw LibraryLoadFailure(
        "cannot find the framelens library: it is neither next to the module (" +
        beside[0].string() + ") nor in the install's library folder (" + beside[1].string() +
        "), and the system's search failed (" + error.what() +
        "); give its path: framelens.Library(\"/path/to/" + app::library_file_name() + "\")");
  }
}

}  // namespace

Library::Library(const std::optional<fs::path>& path, const fs::path& module_file)
    : loaded_(find_library(path, module_file)) {
  loaded_->functions().initialize();
}

}  // namespace framelens::python
