#include "components/runtime/model_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include <filesystem>
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace framelens {

namespace {

[[noreturn]] void refuse(const std::string& what, const std::string& why) {
  throw std::runtime_error(what + ": " + why);
}

void check_size(const std::string& what, std::uint64_t size, std::uint64_t most_bytes) {
  if (size > most_bytes) {
    refuse(what, "the file has " + describe_bytes(size) + ", more than the " +
                     describe_bytes(most_bytes) + " such a model can have");
  }
}

}  // namespace

std::string describe_bytes(std::uint64_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 6) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

#ifdef _WIN32

// Windows has no FIFOs or devices among file paths; a path that is not a regular file (after
// links) is refused before it is opened.
ModelFile::ModelFile(const std::string& path, std::uint64_t most_bytes, const std::string& what)
    : what_(what), path_(path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) refuse(what, "cannot open the model file");
  if (!std::filesystem::is_regular_file(path, error)) refuse(what, "not a regular file");
  size_ = std::filesystem::file_size(path, error);
  if (error) refuse(what, "cannot read the model file");
  check_size(what, size_, most_bytes);
}

ModelFile::~ModelFile() = default;

std::vector<unsigned char> ModelFile::read_prefix(std::uint64_t count) const {
  if (count > size_) count = size_;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(count));
  std::ifstream in(path_, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count))) {
    refuse(what_, "cannot read the model file");
  }
  return bytes;
}

#else

ModelFile::ModelFile(const std::string& path, std::uint64_t most_bytes, const std::string& what)
    : what_(what) {
  // O_NONBLOCK: opening a FIFO without a writer returns at once instead of waiting for one.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) {
    refuse(what, std::string("cannot open the model file (") + std::strerror(errno) + ")");
  }
  struct stat status {};
  if (::fstat(fd_, &status) != 0) {
    const int error = errno;
    ::close(fd_);
    refuse(what, std::string("cannot read the model file (") + std::strerror(error) + ")");
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd_);
    refuse(what, S_ISDIR(status.st_mode) ? "a directory, not a model file"
                                         : "not a regular file (a FIFO, socket or device)");
  }
  size_ = static_cast<std::uint64_t>(status.st_size);
  try {
    check_size(what, size_, most_bytes);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

ModelFile::~ModelFile() {
  ::close(fd_);
}

std::vector<unsigned char> ModelFile::read_prefix(std::uint64_t count) const {
  if (count > size_) count = size_;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(count));
  std::uint64_t done = 0;
  while (done < count) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(count - done, 1u << 30));
    const ssize_t got = ::pread(fd_, bytes.data() + done, chunk, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      refuse(what_, std::string("cannot read the model file (") + std::strerror(errno) + ")");
    if (got == 0) refuse(what_, "the model file shrank while it was read");
    done += static_cast<std::uint64_t>(got);
  }
  return bytes;
}

#endif

std::vector<unsigned char> read_model_file(const std::string& path, std::uint64_t most_bytes,
                                           const std::string& what) {
  const ModelFile file(path, most_bytes, what);
  return file.read_prefix(file.size());
}

}  // namespace framelens
