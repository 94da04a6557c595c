// Paths of the ONNX models: the host's model folder with the file name (framelens.h) appended
// verbatim.
#ifndef FRAMELENS_REGISTRY_MODEL_FILES_H
#define FRAMELENS_REGISTRY_MODEL_FILES_H

#include <cstddef>
#include <string>

namespace framelens {

// Room for a formatted model path, terminator included.
inline constexpr std::size_t kModelPathCapacity = 4096;

// folder followed by file_name. Throws std::invalid_argument for a null folder and
// std::length_error when the path would not fit in kModelPathCapacity.
std::string format_model_path(const char* file_name, const char* folder);

}  // namespace framelens

#endif  // FRAMELENS_REGISTRY_MODEL_FILES_H
