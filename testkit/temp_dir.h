// Temporary folders and a scoped change of the current directory (the darknet files are
// found relative to it).
#ifndef FRAMELENS_TESTKIT_TEMP_DIR_H
#define FRAMELENS_TESTKIT_TEMP_DIR_H

#include <filesystem>
#include <string>

namespace framelens::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::filesystem::path& dir);
  ~ScopedCurrentDir();
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::filesystem::path previous_;
};

// Writes bytes to path, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Model files to lay out; an empty path is left out.
struct ModelSources {
  std::filesystem::path darknet_cfg;
  std::filesystem::path darknet_weights;
  std::filesystem::path face;
  std::filesystem::path parking;
};

// A symbolic link to source at link where the system makes one; else (Windows, which needs a
// privilege for it, and where mingw-w64's library has none) a hard link, or a copy across volumes.
void link_file(const std::filesystem::path& source, const std::filesystem::path& link);

// Links the files into dir under the library's fixed names (framelens.h): the darknet files
// relative to dir, the ONNX files inside dir / onnx_folder.
void lay_out_models(const std::filesystem::path& dir, const ModelSources& models,
                    const std::filesystem::path& onnx_folder = {});

// lay_out_models with the darknet files only.
void lay_out_darknet(const std::filesystem::path& dir, const std::filesystem::path& cfg,
                     const std::filesystem::path& weights);

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTKIT_TEMP_DIR_H
