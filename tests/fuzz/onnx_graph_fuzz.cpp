// The whole-graph ONNX reader and the lowering onto the engine's network, on arbitrary bytes.
// Reading must give a graph or throw std::runtime_error; lowering a graph read must give a
// network or throw (OnnxNotMapped or std::runtime_error), never another exception or a read
// past the bytes. A network given has shapes inside the engine's bounds, its outputs among its
// tensors, and a buffer plan in which no two tensors alive at once share a byte.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "components/onnx/onnx_graph.h"
#include "components/onnx/onnx_lowering.h"
#include "components/xnnpack/buffer_plan.h"
#include "fuzz_support.h"

namespace {

using framelens::fuzz::require;
namespace nhwc = framelens::nhwc;

void check_network(const nhwc::Graph& g) {
  for (std::size_t id = 0; id < g.tensor_count(); ++id) {
    const nhwc::Shape s = g.tensor(static_cast<nhwc::TensorId>(id)).shape;
    require(s.h >= 1 && s.w >= 1 && s.c >= 1);
    require(s.h <= nhwc::kLargestSide && s.w <= nhwc::kLargestSide && s.c <= nhwc::kLargestSide);
  }
  for (nhwc::TensorId out : g.outputs()) {
    require(out >= 0 && static_cast<std::size_t>(out) < g.tensor_count());
  }
  const std::vector<nhwc::BufferLife> lives = nhwc::tensor_lives(g);
  const nhwc::BufferPlan plan = nhwc::plan_buffers(lives);
  for (std::size_t i = 0; i < lives.size(); ++i) {
    if (lives[i].bytes == 0) continue;
    require(plan.offsets[i] + lives[i].bytes <= plan.arena_bytes);
    for (std::size_t j = i + 1; j < lives.size(); ++j) {
      if (lives[j].bytes == 0) continue;
      const bool together = lives[i].first <= lives[j].last && lives[j].first <= lives[i].last;
      if (!together) continue;
      require(plan.offsets[i] + lives[i].bytes <= plan.offsets[j] ||
              plan.offsets[j] + lives[j].bytes <= plan.offsets[i]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that a read past it is caught.
  const std::vector<std::uint8_t> bytes(data, data + size);
  framelens::OnnxGraph graph;
  try {
    graph = framelens::read_onnx_graph(bytes.data(), bytes.size());
  } catch (const std::runtime_error&) {
    return 0;
  } catch (...) {
    std::abort();
  }
  for (const framelens::OnnxTensor& t : graph.initializers) {
    if (t.has_values()) {
      require(t.data_type == framelens::kOnnxFloat ? t.floats.size() == t.elements()
                                                   : t.ints.size() == t.elements());
    }
  }
  // Small inputs keep each run quick; the sizes differ so that odd sides are met.
  for (const cv::Size input : {cv::Size(32, 32), cv::Size(17, 24)}) {
    try {
      const framelens::LoweredOnnx lowered = framelens::lower_onnx(graph, input);
      check_network(lowered.graph);
      require(lowered.outputs.size() == lowered.graph.outputs().size());
    } catch (const framelens::OnnxNotMapped&) {
    } catch (const std::runtime_error&) {
    } catch (...) {
      std::abort();
    }
  }
  return 0;
}
