#include "support/temp_dir.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/platform.h"

namespace framelens::testing {

TempDir::TempDir() : path_(make_unique_temp_dir("framelens-test-")) {}

TempDir::~TempDir() {
  std::error_code ignored;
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
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void lay_out_darknet(const std::filesystem::path& dir, const std::filesystem::path& cfg,
                     const std::filesystem::path& weights) {
  std::filesystem::create_directories(dir / "cfg");
  std::filesystem::create_symlink(std::filesystem::absolute(cfg), dir / "cfg" / "yolov4.cfg");
  std::filesystem::create_symlink(std::filesystem::absolute(weights), dir / "yolov4.weights");
}

}  // namespace framelens::testing
