#include "registry/library_state.h"

#include <mutex>

#include "framelens/framelens.h"

namespace framelens {

LibraryState::LibraryState()
    : darknet_cfg_path(kDarknetCfgFile),
      darknet_weights_path(kDarknetWeightsFile),
      inference_target(InferenceTarget::best_available()) {}

LibraryState::~LibraryState() = default;

CameraContext& lookup_camera(LibraryState& state, int camera_id) {
  std::lock_guard<RegistryLock> guard(state.registry_lock);
  return find_or_create_context(state.registry, camera_id);
}

}  // namespace framelens
