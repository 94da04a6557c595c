/*
 * Resolves names against one shared folder, looked up anew on each call, so a changed environment
 * variable takes effect at once.
 */
#include "testkit/shared_files.h"

#include <cstdlib>
#include <stdexcept>

namespace framelens::testing {

std::filesystem::path shared_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* from_env = std::getenv("FRAMELENS_SHARED_DIR"); from_env && *from_env) {
    return from_env;
  }
  return FRAMELENS_SHARED_DIR;
}

std::filesystem::path shared_file(const std::string& relative) {
  std::filesystem::path path = shared_dir() / relative;
  std::error_code error;
  // The error_code overload makes an unreadable path count as missing instead of throwing; a
  // folder also gives an empty path.
  return std::filesystem::is_regular_file(path, error) ? path : std::filesystem::path();
}

std::filesystem::path required_shared_file(const std::string& relative) {
  std::filesystem::path path = shared_file(relative);
  if (path.empty()) {
    throw std::runtime_error("needs " + (shared_dir() / relative).string() +
                             " (the shared models/media folder beside the project, or "
                             "FRAMELENS_SHARED_DIR)");
  }
  return path;
}

}  // namespace framelens::testing
