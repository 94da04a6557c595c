// One model of a camera: the plain owning pointer and its loaded flag, as the registry keeps
// them, and the mutex of the pipeline that uses the model.
#ifndef FRAMELENS_REGISTRY_MODEL_SLOT_H
#define FRAMELENS_REGISTRY_MODEL_SLOT_H

#include <memory>
#include <mutex>
#include <utility>

namespace framelens {

template <typename Model>
struct ModelSlot {
  Model* model = nullptr;  // owned; created only by updatecam, released only by initcam
  bool loaded = false;
  // Held by the pipeline's detection entry point from after the lookup to its return, and by
  // whoever replaces the model, so that a model is never released under a running detection.
  std::mutex pipeline;

  // Deletes the model held before, keeps `next` and sets the flag to whether there is one. The
  // caller holds `pipeline`.
  void replace(std::unique_ptr<Model> next) {
    delete model;
    model = next.release();
    loaded = model != nullptr;
  }

  // replace() while no detection of the pipeline runs.
  void publish(std::unique_ptr<Model> next) {
    std::lock_guard<std::mutex> guard(pipeline);
    replace(std::move(next));
  }
};

}  // namespace framelens

#endif  // FRAMELENS_REGISTRY_MODEL_SLOT_H
