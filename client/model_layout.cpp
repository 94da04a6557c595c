/*
 * Checks model files, lays them out under fixed names in a temporary folder, and switches the
 * current directory for the length of a scope. check_model_files returns its findings as texts,
 * while ModelWorkspace reports a failed layout by throwing SetupError. The workspace owns its
 * folder and deletes it when destroyed. A ScopedWorkingDir that entered this folder should end
 * first, since Windows does not delete a process's current directory.
 */
#include "client/model_layout.h"

#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>

#include "client/path_text.h"
#include "client/setup_error.h"

#if !defined(_WIN32)
#include <stdlib.h>
#endif

namespace framelens::app {

namespace fs = std::filesystem;

std::vector<std::string> check_model_files(const std::vector<ModelFile>& files) {
  std::vector<std::string> problems;
  for (const ModelFile& file : files) {
    const std::string what = "model file " + utf8_of(file.path) + " (" + file.given_by + ", for " +
                             file.needed_for + ")";
    std::error_code error;
    // status follows symbolic links, so a link to a regular file passes and a dangling one is
    // missing. A path whose status cannot be determined is reported as missing as well.
    const fs::file_status status = fs::status(file.path, error);
    if (!fs::exists(status)) {
      problems.push_back(what + " is missing");
      continue;
    }
    if (!fs::is_regular_file(status)) {
      problems.push_back(what + " is not a regular file");
      continue;
    }
    std::ifstream in(file.path, std::ios::binary);
    char byte = 0;
    // Reading one byte proves more than opening does: an empty file opens but yields nothing. The
    // size then tells an empty file from an unreadable one.
    if (!in || !in.read(&byte, 1)) {
      const auto size = fs::file_size(file.path, error);
      problems.push_back(what + (!error && size == 0 ? " is empty" : " cannot be read"));
    }
  }
  return problems;
}

namespace {

fs::path make_private_dir() {
  const fs::path temp = fs::temp_directory_path();
#if defined(_WIN32)
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = temp / ("framelens-models-" + std::to_string(random()));
    std::error_code error;
    // create_directory returns false for a name already taken, so an existing folder is never
    // adopted; another random name is tried instead.
    if (fs::create_directory(candidate, error)) return candidate;
  }
  throw SetupError("cannot create a private folder for the models in " + utf8_of(temp));
#else
  // mkdtemp overwrites the six X's in place and creates the folder for this user only, so it needs
  // a writable string.
  std::string pattern = (temp / "framelens-models-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw SetupError("cannot create a private folder for the models in " + utf8_of(temp) + ": " +
                     std::generic_category().message(errno));
  }
  return pattern;
#endif
}

}  // namespace

// The destructor does not run when a constructor throws, so each catch block removes the folder
// itself.
ModelWorkspace::ModelWorkspace(const std::vector<ModelFile>& files) : dir_(make_private_dir()) {
  try {
    for (const ModelFile& file : files) {
      const fs::path target = dir_ / fs::path(file.layout_name);
      fs::create_directories(target.parent_path());
      // A symbolic link where the system allows one (Windows needs a privilege for it), else a
      // hard link on the same volume; a copy only as the last resort (YOLOv4 is 245 MB).
      std::error_code error;
      // A link's target is stored as written and a relative one would be resolved from the link's
      // own folder, so file.path must be absolute.
      fs::create_symlink(file.path, target, error);
      if (error) {
        error.clear();
        fs::create_hard_link(file.path, target, error);
      }
      if (error) fs::copy_file(file.path, target);
    }
  } catch (const fs::filesystem_error& error) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    throw SetupError(std::string("cannot lay out the model files: ") + error.what());
  }
  try {
    model_folder_ = narrow_path(dir_);
  } catch (const std::runtime_error& error) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    throw SetupError(std::string("cannot hand the model folder to the library: ") + error.what());
  }
  model_folder_ += static_cast<char>(fs::path::preferred_separator);
}

ModelWorkspace::~ModelWorkspace() {
  std::error_code ignored;
  // Removes the links themselves without following them, so the user's model files stay.
  fs::remove_all(dir_, ignored);
}

// The current directory belongs to the whole process, so relative paths in other threads change
// with it.
ScopedWorkingDir::ScopedWorkingDir(const fs::path& dir) : previous_(fs::current_path()) {
  fs::current_path(dir);
}

ScopedWorkingDir::~ScopedWorkingDir() {
  std::error_code ignored;
  fs::current_path(previous_, ignored);
}

}  // namespace framelens::app
