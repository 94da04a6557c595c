// Temporary folders and a scoped change of the current directory (the darknet files are
// found relative to it).
#ifndef FRAMELENS_TESTS_SUPPORT_TEMP_DIR_H
#define FRAMELENS_TESTS_SUPPORT_TEMP_DIR_H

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

// Links cfg and weights into dir under the fixed names cfg/yolov4.cfg and yolov4.weights.
void lay_out_darknet(const std::filesystem::path& dir, const std::filesystem::path& cfg,
                     const std::filesystem::path& weights);

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTS_SUPPORT_TEMP_DIR_H
