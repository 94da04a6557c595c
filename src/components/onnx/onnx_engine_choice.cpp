/*
 * Picks the engine in order of precedence: a forced OpenCV, an XNNPACK that cannot run here, then
 * a trial lowering whose exception text becomes the reason for falling back.
 */
#include "components/onnx/onnx_engine_choice.h"

namespace framelens {

const char* engine_name(OnnxEngine engine) {
  return engine == OnnxEngine::kXnnpack ? "XNNPACK" : "OpenCV";
}

std::string onnx_engine_variant(bool opencv_forced) {
  return opencv_forced ? "\nopencv" : "";
}

OnnxEngineChoice choose_onnx_engine(const OnnxGraph& graph, cv::Size input, bool xnnpack_runs,
                                    const std::string& unavailable_reason, LoweredOnnx* lowered,
                                    bool opencv_forced) {
  if (opencv_forced) return {OnnxEngine::kOpenCv, "FRAMELENS_ENGINE=opencv"};
  if (!xnnpack_runs) return {OnnxEngine::kOpenCv, unavailable_reason};
  try {
    // Lowered into a local first, so a throw leaves the caller's *lowered untouched; with a null
    // lowered the graph is only tested.
    LoweredOnnx result = lower_onnx(graph, input);
    if (lowered != nullptr) *lowered = std::move(result);
  } catch (const std::exception& e) {
    return {OnnxEngine::kOpenCv, std::string("not every node maps onto XNNPACK: ") + e.what()};
  }
  return {OnnxEngine::kXnnpack, "every node maps onto XNNPACK"};
}

}  // namespace framelens
