// Model files: whether they can be read, and how they are laid out for the library, which opens
// the darknet files under fixed names relative to the current directory and the ONNX files under
// fixed names inside the folder the host passes.
#ifndef FRAMELENS_CLIENT_MODEL_LAYOUT_H
#define FRAMELENS_CLIENT_MODEL_LAYOUT_H

#include <filesystem>
#include <string>
#include <vector>

#include "framelens/framelens.h"

namespace framelens::app {

// One file the library will open.
struct ModelFile {
  std::string layout_name;     // its fixed name for the library, e.g. kDarknetCfgFile
  std::filesystem::path path;  // the user's file, absolute
  std::string given_by;        // the option it came from
  std::string needed_for;      // the analysis flag that needs it
};

// One text per file that is missing, not a regular file, empty or unreadable.
std::vector<std::string> check_model_files(const std::vector<ModelFile>& files);

// A private folder holding each model under its fixed name (symbolic links, or copies where
// links cannot be made); removed when the workspace goes away.
class ModelWorkspace {
 public:
  explicit ModelWorkspace(const std::vector<ModelFile>& files);
  ~ModelWorkspace();
  ModelWorkspace(const ModelWorkspace&) = delete;
  ModelWorkspace& operator=(const ModelWorkspace&) = delete;

  // The folder to make current while the library loads the darknet files.
  const std::filesystem::path& dir() const { return dir_; }
  // The folder text for updatecam: absolute, ending in a path separator.
  const std::string& model_folder() const { return model_folder_; }

 private:
  std::filesystem::path dir_;
  std::string model_folder_;
};

// Makes dir the current directory until destroyed, then restores the previous one.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::filesystem::path& dir);
  ~ScopedWorkingDir();
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace framelens::app

#endif  // FRAMELENS_CLIENT_MODEL_LAYOUT_H
