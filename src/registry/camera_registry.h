// The cameras the library knows, by id. Contexts live in map nodes whose addresses never
// change, and no entry is removed before the registry itself goes, so a reference taken under
// the registry lock stays valid after the lock is released.
#ifndef FRAMELENS_REGISTRY_CAMERA_REGISTRY_H
#define FRAMELENS_REGISTRY_CAMERA_REGISTRY_H

#include <map>

#include "registry/camera_context.h"

namespace framelens {

using CameraRegistry = std::map<int, CameraContext>;

// The camera's context, created with defaults on first use. The caller holds the registry
// lock. Throws (inserting nothing) when the context cannot be built.
CameraContext& find_or_create_context(CameraRegistry& registry, int camera_id);

}  // namespace framelens

#endif  // FRAMELENS_REGISTRY_CAMERA_REGISTRY_H
