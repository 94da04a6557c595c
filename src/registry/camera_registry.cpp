#include "registry/camera_registry.h"

namespace framelens {

CameraContext& find_or_create_context(CameraRegistry& registry, int camera_id) {
  return registry.try_emplace(camera_id).first->second;
}

}  // namespace framelens
