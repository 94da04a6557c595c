#include "registry/configuration.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "framelens/framelens.h"
#include "platform/stdout_log.h"
#include "registry/model_files.h"

namespace framelens {

void initialize(LibraryState&) {}

int initcam(LibraryState& state, int camera_id, bool use_detector) {
  std::lock_guard<RegistryLock> guard(state.registry_lock);
  try {
    CameraContext& context = find_or_create_context(state.registry, camera_id);
    if (!use_detector && context.objects.loaded) {
      std::lock_guard<std::mutex> pipeline(context.objects.pipeline);
      context.objects.replace(nullptr);
      context.flow_primed = false;
    }
    return 1;
  } catch (const std::exception&) {
    log_line("error vector ");
    return 0;
  }
}

// Each requested model is a new object of this camera's own (its track history, its flag, its
// log line), built through the library's model cache: a camera whose files are those another
// camera already loaded shares that loaded network instead of reading the files again, and the
// construction checks and failures are the same either way.
int updatecam(LibraryState& state, int camera_id, bool use_detector, bool use_tracking,
              bool use_face, bool use_parking, const char* model_folder) {
  std::lock_guard<RegistryLock> guard(state.registry_lock);
  try {
    CameraContext& context = find_or_create_context(state.registry, camera_id);
    context.tracking_enabled = use_tracking;
    context.flow_primed = false;

    if (use_detector && !context.objects.loaded) {
      log_line("init ImgProcessing " + state.darknet_weights_path);
      context.objects.publish(
          std::make_unique<Detector>(state.darknet_cfg_path, state.darknet_weights_path, 0, 1,
                                     state.inference_target, &state.model_cache));
    }
    if (use_face && !context.faces.loaded) {
      const std::string path = format_model_path(kFaceModelFile, model_folder);
      log_line("model path " + path);
      context.faces.publish(
          std::make_unique<SCRFD>(path, 1u, state.inference_target, &state.model_cache));
    }
    if (use_parking && !context.parking.loaded) {
      const std::string path = format_model_path(kParkingModelFile, model_folder);
      log_line("model path " + path);
      context.parking.publish(
          std::make_unique<YOLOv6>(path, 1u, state.inference_target, &state.model_cache));
    }
    return 1;
  } catch (const std::exception&) {
    log_line("error updatecam ");
    return -1;
  }
}

}  // namespace framelens
