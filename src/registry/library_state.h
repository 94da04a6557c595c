// Everything the library holds for the whole process, in one object. The shared library keeps
// one instance, built when it is loaded and destroyed when it is unloaded; members are set up
// in declaration order and released in reverse, which is the library's load and unload order.
// Tests build their own instances.
#ifndef FRAMELENS_REGISTRY_LIBRARY_STATE_H
#define FRAMELENS_REGISTRY_LIBRARY_STATE_H

#include <atomic>
#include <cstdint>
#include <string>

#include "components/encoding/base64.h"
#include "components/runtime/inference_target.h"
#include "components/runtime/shared_model_cache.h"
#include "platform/registry_lock.h"
#include "registry/camera_registry.h"

namespace framelens {

struct LibraryState {
  LibraryState();
  ~LibraryState();
  LibraryState(const LibraryState&) = delete;
  LibraryState& operator=(const LibraryState&) = delete;

  const std::string darknet_cfg_path;
  const std::string darknet_weights_path;
  // Teardown destroys each context with its trackers; the models contexts still point to are
  // deliberately left alone, as a host may unload while models are still held.
  CameraRegistry registry;
  RegistryLock registry_lock;
  const Base64Alphabet base64_alphabet;
  const InferenceTarget inference_target;
  // Loaded networks shared by the cameras whose models come from the same files. It holds them
  // weakly: a network goes with the last model object using it, and the models kept at unload
  // keep theirs.
  SharedModelCache model_cache;
  // Serial of accepted faces, shared by every camera: 0 .. kLastFaceSerial, then 0 again.
  std::atomic<std::int32_t> face_serial{0};
};

// The camera's context, looked up (and created if new) under the registry lock only.
CameraContext& lookup_camera(LibraryState& state, int camera_id);

}  // namespace framelens

#endif  // FRAMELENS_REGISTRY_LIBRARY_STATE_H
