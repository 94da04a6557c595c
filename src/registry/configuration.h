// Camera registration and model loading: the work behind initialize, initcam and updatecam.
#ifndef FRAMELENS_REGISTRY_CONFIGURATION_H
#define FRAMELENS_REGISTRY_CONFIGURATION_H

#include "registry/library_state.h"

namespace framelens {

void initialize(LibraryState& state);
int initcam(LibraryState& state, int camera_id, bool use_detector);
int updatecam(LibraryState& state, int camera_id, bool use_detector, bool use_tracking,
              bool use_face, bool use_parking, const char* model_folder);

}  // namespace framelens

#endif  // FRAMELENS_REGISTRY_CONFIGURATION_H
