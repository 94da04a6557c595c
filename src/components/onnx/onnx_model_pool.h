// The shared pool of a model read from one ONNX file (SCRFD, YOLOv6): its instances are built as
// Instance(path, target, what, opencv_forced, shared_weights), and models of the same file,
// inference target and engine preference share one pool through a SharedModelCache. The
// instances of a pool share their Winograd weights (shared_weights.h).
#ifndef FRAMELENS_COMPONENTS_ONNX_MODEL_POOL_H
#define FRAMELENS_COMPONENTS_ONNX_MODEL_POOL_H

#include <memory>
#include <string>
#include <vector>

#include "components/onnx/onnx_engine_choice.h"
#include "components/runtime/inference_target.h"
#include "components/runtime/instance_pool.h"
#include "components/runtime/shared_model_cache.h"
#include "components/xnnpack/shared_weights.h"

namespace framelens {

// The engine preference is read once, for the pool: an instance it adds later, while calls
// overlap, runs on the engine its key names even if the environment changed since. `what` starts
// every load error (e.g. "SCRFD model <path>"). See model_pool for sharing and failures.
template <typename Instance>
std::shared_ptr<InstancePool<Instance>> onnx_model_pool(const std::string& onnx_path,
                                                        InferenceTarget target,
                                                        const std::string& what,
                                                        SharedModelCache* cache) {
  const bool forced = opencv_engine_forced();
  auto weights = std::make_shared<nhwc::SharedWeights>();
  return model_pool<Instance>(
      cache, {onnx_path}, model_variant(target) + onnx_engine_variant(forced),
      [what, target, forced, weights](const std::vector<std::string>& paths) {
        return std::make_unique<Instance>(paths[0], target, what, forced, weights.get());
      });
}

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_ONNX_MODEL_POOL_H
