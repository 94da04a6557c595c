// Which engine an ONNX network runs on, and why: the XNNPACK engine when every node of the graph
// maps onto it and the engine runs here, otherwise cv::dnn. FRAMELENS_ENGINE=opencv in the
// environment, read when a model loads, keeps every network on cv::dnn (to compare the engines,
// or as a way out should the XNNPACK engine misbehave). Pure apart from the environment, so the
// program's check-models gives the library's own answer.
#ifndef FRAMELENS_COMPONENTS_ONNX_ENGINE_CHOICE_H
#define FRAMELENS_COMPONENTS_ONNX_ENGINE_CHOICE_H

#include <string>

#include <opencv2/core/types.hpp>

#include "components/onnx/onnx_graph.h"
#include "components/onnx/onnx_lowering.h"
#include "components/runtime/engine_choice.h"

namespace framelens {

enum class OnnxEngine { kOpenCv, kXnnpack };

const char* engine_name(OnnxEngine engine);  // "OpenCV" or "XNNPACK"

struct OnnxEngineChoice {
  OnnxEngine engine = OnnxEngine::kOpenCv;
  std::string reason;  // e.g. "every node maps onto XNNPACK" or "... LSTM node 'rnn': ..."
};

// The part of a shared pool's key that the engine preference makes, so that a model loaded
// while OpenCV was forced is not handed out once it no longer is.
std::string onnx_engine_variant(bool opencv_forced = opencv_engine_forced());

// The choice for a graph read from a file, for an input of `input` pixels: XNNPACK when it is
// wanted, `xnnpack_runs` (the engine is built in and initialises on this CPU; otherwise
// `unavailable_reason` says why) and the graph lowers (into `lowered` when given).
// `opencv_forced`: the preference the caller read once (a pool reads it for all its instances).
OnnxEngineChoice choose_onnx_engine(const OnnxGraph& graph, cv::Size input, bool xnnpack_runs,
                                    const std::string& unavailable_reason,
                                    LoweredOnnx* lowered = nullptr,
                                    bool opencv_forced = opencv_engine_forced());

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_ONNX_ENGINE_CHOICE_H
