#include "cli/model_plan.h"

#include "client/path_text.h"
#include "client/setup_error.h"

namespace framelens::app {

namespace fs = std::filesystem;

ModelNeeds model_needs(const Options& options) {
  ModelNeeds needs;
  for (const CameraSpec& camera : options.cameras) {
    needs.darknet = needs.darknet || camera.analyses.objects;
    needs.face = needs.face || camera.analyses.faces;
    needs.parking = needs.parking || camera.analyses.parking;
  }
  return needs;
}

namespace {

void add_file(std::vector<ModelFile>& files, const Options& options, const fs::path& base_dir,
              const std::string& single_file, const char* single_option, const char* layout_name,
              const char* needed_for) {
  ModelFile file;
  file.layout_name = layout_name;
  file.needed_for = needed_for;
  if (!single_file.empty()) {
    file.path = base_dir / path_from_utf8(single_file);
    file.given_by = single_option;
  } else if (!options.models_dir.empty()) {
    file.path = base_dir / path_from_utf8(options.models_dir) / fs::path(layout_name);
    file.given_by = "--models";
  } else {
    throw SetupError(std::string(needed_for) + " needs the model file " + layout_name +
                     ": give --models DIR or " + single_option + " FILE");
  }
  file.path = file.path.lexically_normal();
  files.push_back(std::move(file));
}

}  // namespace

std::vector<ModelFile> plan_model_files(const Options& options, const ModelNeeds& needs,
                                        const fs::path& base_dir) {
  std::vector<ModelFile> files;
  if (needs.darknet) {
    add_file(files, options, base_dir, options.yolo_cfg, "--yolo-cfg", kDarknetCfgFile,
             "--objects");
    add_file(files, options, base_dir, options.yolo_weights, "--yolo-weights", kDarknetWeightsFile,
             "--objects");
  }
  if (needs.face) {
    add_file(files, options, base_dir, options.face_model, "--face-model", kFaceModelFile,
             "--faces");
  }
  if (needs.parking) {
    add_file(files, options, base_dir, options.parking_model, "--parking-model", kParkingModelFile,
             "--parking");
  }
  return files;
}

std::vector<ModelFile> plan_named_model_files(const Options& options, const fs::path& base_dir) {
  const bool folder = !options.models_dir.empty();
  std::vector<ModelFile> files;
  // Either darknet file alone is still listed: a weights file then says it needs its cfg.
  if (folder || !options.yolo_cfg.empty()) {
    add_file(files, options, base_dir, options.yolo_cfg, "--yolo-cfg", kDarknetCfgFile,
             "--objects");
  }
  if (folder || !options.yolo_weights.empty()) {
    add_file(files, options, base_dir, options.yolo_weights, "--yolo-weights", kDarknetWeightsFile,
             "--objects");
  }
  if (folder || !options.face_model.empty()) {
    add_file(files, options, base_dir, options.face_model, "--face-model", kFaceModelFile,
             "--faces");
  }
  if (folder || !options.parking_model.empty()) {
    add_file(files, options, base_dir, options.parking_model, "--parking-model", kParkingModelFile,
             "--parking");
  }
  return files;
}

std::string models_folder_help(const ModelNeeds& needs) {
  std::string text = "the models folder (--models DIR) must hold";
  std::string items;
  const auto add = [&](const std::string& item) { items += (items.empty() ? " " : ", ") + item; };
  if (needs.darknet) {
    add(std::string(kDarknetCfgFile) + " and " + kDarknetWeightsFile + " for --objects");
  }
  if (needs.face) add(std::string(kFaceModelFile) + " for --faces");
  if (needs.parking) add(std::string(kParkingModelFile) + " for --parking");
  return text + items +
         "; single files given with --yolo-cfg, --yolo-weights, --face-model or "
         "--parking-model replace the folder's";
}

}  // namespace framelens::app
