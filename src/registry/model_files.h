// File names of the models. The darknet files are relative to the current directory; the ONNX
// file names are appended verbatim to the host's model folder.
#ifndef FRAMELENS_REGISTRY_MODEL_FILES_H
#define FRAMELENS_REGISTRY_MODEL_FILES_H

#include <cstddef>
#include <string>

namespace framelens {

inline constexpr const char kDarknetCfgPath[] = "cfg/yolov4.cfg";
inline constexpr const char kDarknetWeightsPath[] = "yolov4.weights";
inline constexpr const char kFaceModelPattern[] = "%sscrfd_2.5g_bnkps_shape640x640.onnx";
inline constexpr const char kParkingModelPattern[] = "%sparking_lot.onnx";

// Room for a formatted model path, terminator included.
inline constexpr std::size_t kModelPathCapacity = 4096;

// pattern formatted with folder. Throws std::invalid_argument for a null folder and
// std::length_error when the path would not fit in kModelPathCapacity.
std::string format_model_path(const char* pattern, const char* folder);

}  // namespace framelens

#endif  // FRAMELENS_REGISTRY_MODEL_FILES_H
