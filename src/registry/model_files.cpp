#include "registry/model_files.h"

#include <cstdio>
#include <stdexcept>

namespace framelens {

std::string format_model_path(const char* file_name, const char* folder) {
  if (folder == nullptr) throw std::invalid_argument("model folder is null");
  char path[kModelPathCapacity];
  const int length = std::snprintf(path, sizeof path, "%s%s", folder, file_name);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
    throw std::length_error("model folder too long for a model path");
  }
  return std::string(path, static_cast<std::size_t>(length));
}

}  // namespace framelens
