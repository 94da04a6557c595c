#include "components/onnx/onnx_engine_choice.h"

#include <cctype>
#include <cstdlib>

namespace framelens {

const char* engine_name(OnnxEngine engine) {
  return engine == OnnxEngine::kXnnpack ? "XNNPACK" : "OpenCV";
}

bool xnnpack_engine_wanted() {
  const char* e = std::getenv("FRAMELENS_ENGINE");
  if (e == nullptr) return true;
  std::string v(e);
  for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return v != "opencv";
}

std::string onnx_engine_variant() {
  return xnnpack_engine_wanted() ? "" : "\nopencv";
}

OnnxEngineChoice choose_onnx_engine(const OnnxGraph& graph, cv::Size input, bool xnnpack_runs,
                                    const std::string& unavailable_reason, LoweredOnnx* lowered) {
  if (!xnnpack_engine_wanted()) return {OnnxEngine::kOpenCv, "FRAMELENS_ENGINE=opencv"};
  if (!xnnpack_runs) return {OnnxEngine::kOpenCv, unavailable_reason};
  try {
    LoweredOnnx result = lower_onnx(graph, input);
    if (lowered != nullptr) *lowered = std::move(result);
  } catch (const std::exception& e) {
    return {OnnxEngine::kOpenCv, std::string("not every node maps onto XNNPACK: ") + e.what()};
  }
  return {OnnxEngine::kXnnpack, "every node maps onto XNNPACK"};
}

}  // namespace framelens
