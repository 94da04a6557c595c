/*
 * Sets up folders and files for a test and undoes the folder changes through destructors. The
 * model layout goes through link_file, so large models are linked where possible and copied only
 * as the last resort. The current directory belongs to the whole process, so nested
 * ScopedCurrentDir objects must end in reverse order.
 */
#include "testkit/temp_dir.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testkit/platform.h"

#include "framelens/framelens.h"

namespace framelens::testing {

TempDir::TempDir() : path_(make_unique_temp_dir("framelens-test-")) {}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

ScopedCurrentDir::ScopedCurrentDir(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCurrentDir::~ScopedCurrentDir() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // A bare file name has no parent, and there is no folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in error, so this covers opening and writing.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void link_file(const std::filesystem::path& source, const std::filesystem::path& link) {
  std::error_code failed;
  std::filesystem::create_symlink(source, link, failed);
  if (!failed) return;
  std::filesystem::create_hard_link(source, link, failed);
  if (!failed) return;
  // The last resort has no error_code, so its failure is thrown.
  std::filesystem::copy_file(source, link);
}

void lay_out_models(const std::filesystem::path& dir, const ModelSources& models,
                    const std::filesystem::path& onnx_folder) {
  const std::pair<const std::filesystem::path*, std::filesystem::path> links[] = {
      {&models.darknet_cfg, dir / kDarknetCfgFile},
      {&models.darknet_weights, dir / kDarknetWeightsFile},
      {&models.face, dir / onnx_folder / kFaceModelFile},
      {&models.parking, dir / onnx_folder / kParkingModelFile}};
  for (const auto& [source, link] : links) {
    if (source->empty()) continue;
    std::filesystem::create_directories(link.parent_path());
    // A relative symbolic link target would be resolved from the link's folder, not the current
    // one, hence the absolute path.
    link_file(std::filesystem::absolute(*source), link);
  }
}

void lay_out_darknet(const std::filesystem::path& dir, const std::filesystem::path& cfg,
                     const std::filesystem::path& weights) {
  lay_out_models(dir, {cfg, weights, {}, {}});
}

}  // namespace framelens::testing
