// The framelens library as the module loads it: from the path given, else next to the module,
// else from the prefix's library folder (an installed module), else by the system's search;
// its six functions resolved by name, as the host program resolves them.
#ifndef FRAMELENS_PYTHON_LIBRARY_H
#define FRAMELENS_PYTHON_LIBRARY_H

#include <filesystem>
#include <memory>
#include <optional>

#include "client/library_loader.h"

namespace framelens::python {

class Library {
 public:
  // module_file is the module's own file, which the search starts from. Calls initialize().
  // Throws LibraryLoadFailure naming what was tried.
  Library(const std::optional<std::filesystem::path>& path,
          const std::filesystem::path& module_file);

  const std::filesystem::path& path() const { return path_; }
  const app::LibraryFunctions& functions() const { return loaded_->functions(); }
  // Cameras hold it too, so that a camera outlives its Library object safely.
  const std::shared_ptr<const app::LoadedLibrary>& loaded() const { return loaded_; }

 private:
  std::filesystem::path path_;  // as it was found, or the bare name the system's search took
  std::shared_ptr<const app::LoadedLibrary> loaded_;
};

}  // namespace framelens::python

#endif  // FRAMELENS_PYTHON_LIBRARY_H
