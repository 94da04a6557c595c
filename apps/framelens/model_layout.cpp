#include "model_layout.h"

#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>

#include "path_text.h"
#include "setup_error.h"

#if !defined(_WIN32)
#include <stdlib.h>
#endif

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

std::vector<std::string> check_model_files(const std::vector<ModelFile>& files) {
  std::vector<std::string> problems;
  for (const ModelFile& file : files) {
    const std::string what = "model file " + utf8_of(file.path) + " (" + file.given_by + ", for " +
                             file.needed_for + ")";
    std::error_code error;
    const fs::file_status status = fs::status(file.path, error);
    if (!fs::exists(status)) {
      problems.push_back(what + " is missing");
      continue;
    }
    if (!fs::is_regular_file(status)) {
      problems.push_back(what + " is not a regular file");
      continue;
    }
    std::ifstream in(file.path, std::ios::binary);
    char byte = 0;
    if (!in || !in.read(&byte, 1)) {
      const auto size = fs::file_size(file.path, error);
      problems.push_back(what + (!error && size == 0 ? " is empty" : " cannot be read"));
    }
  }
  return problems;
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

namespace {

fs::path make_private_dir() {
  const fs::path temp = fs::temp_directory_path();
#if defined(_WIN32)
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = temp / ("framelens-models-" + std::to_string(random()));
    std::error_code error;
    if (fs::create_directory(candidate, error)) return candidate;
  }
  throw SetupError("cannot create a private folder for the models in " + utf8_of(temp));
#else
  std::string pattern = (temp / "framelens-models-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw SetupError("cannot create a private folder for the models in " + utf8_of(temp) + ": " +
                     std::generic_category().message(errno));
  }
  return pattern;
#endif
}

}  // namespace

ModelWorkspace::ModelWorkspace(const std::vector<ModelFile>& files) : dir_(make_private_dir()) {
  try {
    for (const ModelFile& file : files) {
      const fs::path target = dir_ / fs::path(file.layout_name);
      fs::create_directories(target.parent_path());
      // A symbolic link where the system allows one (Windows needs a privilege for it), else a
      // hard link on the same volume; a copy only as the last resort (YOLOv4 is 245 MB).
      std::error_code error;
      fs::create_symlink(file.path, target, error);
      if (error) {
        error.clear();
        fs::create_hard_link(file.path, target, error);
      }
      if (error) fs::copy_file(file.path, target);
    }
  } catch (const fs::filesystem_error& error) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    throw SetupError(std::string("cannot lay out the model files: ") + error.what());
  }
  try {
    model_folder_ = narrow_path(dir_);
  } catch (const std::runtime_error& error) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    throw SetupError(std::string("cannot hand the model folder to the library: ") + error.what());
  }
  model_folder_ += static_cast<char>(fs::path::preferred_separator);
}

ModelWorkspace::~ModelWorkspace() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

ScopedWorkingDir::ScopedWorkingDir(const fs::path& dir) : previous_(fs::current_path()) {
  fs::current_path(dir);
}

ScopedWorkingDir::~ScopedWorkingDir() {
  std::error_code ignored;
  fs::current_path(previous_, ignored);
}

}  // namespace framelens::app
