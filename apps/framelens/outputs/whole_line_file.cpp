/*
 * Writes files through raw descriptors so that short writes and their causes can be seen and
 * handled. A thin layer per platform opens, writes, cuts, synchronises and closes; write_all
 * builds on it, and the three public parts build on write_all. WholeLineFile keeps one descriptor
 * open and cuts back after a failed append, whereas write_file_whole and check_free_space each
 * work on a temporary file of their own. Errors travel as errno values, which must be saved before
 * the next system call can change them.
 */
#include "outputs/whole_line_file.h"

#include "client/path_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace framelens::app {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
int open_for_writing(const fs::path& path, bool truncate) {
  // Without truncate the open fails if the name exists, so a temporary file cannot overwrite
  // another one. Binary mode keeps "\n" from turning into "\r\n", which would make size_ differ
  // from the bytes on disk.
  int flags = _O_WRONLY | _O_CREAT | _O_BINARY | (truncate ? _O_TRUNC : _O_EXCL);
  return _wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
}
long long write_some(int fd, const char* data, std::size_t size) {
  // _write takes an unsigned count and returns an int, so a call is limited to 1 GiB; write_all
  // loops for the rest.
  return _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
bool cut_to(int fd, std::uint64_t size) {
  return _chsize_s(fd, static_cast<long long>(size)) == 0 &&
         _lseeki64(fd, static_cast<long long>(size), SEEK_SET) >= 0;
}
bool synchronise(int fd) {
  return _commit(fd) == 0;
}
int close_file(int fd) {
  return _close(fd);
}
#else
int open_for_writing(const fs::path& path, bool truncate) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_EXCL);
  return ::open(path.c_str(), flags, 0644);
}
long long write_some(int fd, const char* data, std::size_t size) {
  return ::write(fd, data, size);
}
bool cut_to(int fd, std::uint64_t size) {
  // Cutting a file does not move the write position; without the seek the next write would start
  // past the new end and leave a gap of zero bytes.
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
         ::lseek(fd, static_cast<off_t>(size), SEEK_SET) >= 0;
}
bool synchronise(int fd) {
  return ::fsync(fd) == 0;
}
int close_file(int fd) {
  return ::close(fd);
}
#endif

// Writes all of `size` bytes; false (errno set) when the file takes fewer.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const long long written = write_some(fd, data, size);
    // A signal interrupted the call before any byte went out, so the same bytes are tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of zero bytes sets no errno, so one is supplied for the caller's message.
      if (written == 0) errno = ENOSPC;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

std::string reason(int error) {
  return std::generic_category().message(error);
}

// A name beside `path` that no other writer picks.
fs::path temporary_beside(const fs::path& path) {
  // One generator per thread, so that callers need no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  fs::path name(".");
  name += path.filename();
  name += "." + std::to_string(random()) + ".part";
  // The same folder keeps the later rename within one file system. For "a.json" the name looks
  // like ".a.json.123.part".
  return path.parent_path() / name;
}

}  // namespace

WholeLineFile::WholeLineFile(const fs::path& path) : path_(path) {
  fd_ = open_for_writing(path, true);
  if (fd_ < 0) throw std::runtime_error("cannot write " + utf8_of(path) + ": " + reason(errno));
}

WholeLineFile::~WholeLineFile() {
  if (fd_ >= 0) close_file(fd_);
}

void WholeLineFile::append(const std::string& line) {
  if (write_all(fd_, line.data(), line.size())) {
    // Grows after a complete write alone, so it always marks the end of the last whole line. If 70
    // bytes of a 120-byte line go out at size 500, the file is cut from 570 back to 500.
    size_ += line.size();
    return;
  }
  // Saved first, because cut_to makes system calls that may change errno.
  const int error = errno;
  // What part of the line did go out is cut off again, so the file ends in a whole line.
  const bool cut = cut_to(fd_, size_);
  throw std::runtime_error("cannot write " + utf8_of(path_) + ": " + reason(error) +
                           (cut ? "; the file ends with the last whole line"
                                : "; and it cannot be cut back to its last whole line"));
}

void write_file_whole(const fs::path& path, const void* bytes, std::size_t size) {
  const fs::path temporary = temporary_beside(path);
  const int fd = open_for_writing(temporary, false);
  if (fd < 0) throw std::runtime_error("cannot write " + utf8_of(path) + ": " + reason(errno));
  bool ok = write_all(fd, static_cast<const char*>(bytes), size);
  int error = ok ? 0 : errno;
  // Closing can report a write error that came late, so it counts as a failure too; an earlier
  // error is kept as the cause.
  if (close_file(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  std::error_code renamed;
  if (ok) {
    // Done after the close, and a failure here falls through to the removal of the temporary file
    // below.
    fs::rename(temporary, path, renamed);
    if (!renamed) return;
    error = renamed.value();
  }
  std::error_code ignored;
  fs::remove(temporary, ignored);
  throw std::runtime_error("cannot write " + utf8_of(path) + ": " + reason(error));
}

void check_free_space(const fs::path& dir, std::size_t bytes) {
  const fs::path probe = temporary_beside(dir / "space-probe");
  const int fd = open_for_writing(probe, false);
  if (fd < 0) throw std::runtime_error("cannot write in " + utf8_of(dir) + ": " + reason(errno));
  // Real bytes are written, since merely setting a file's length may reserve no space.
  const std::vector<char> zeros(bytes, '\0');
  // Synchronised, so that a file system that allocates late still says now that it is full.
  bool ok = write_all(fd, zeros.data(), zeros.size()) && synchronise(fd);
  const int error = ok ? 0 : errno;
  close_file(fd);
  std::error_code ignored;
  // The probe is removed whether or not it fitted, before any exception is thrown.
  fs::remove(probe, ignored);
  if (!ok) {
    throw std::runtime_error("cannot write in " + utf8_of(dir) + ": " + reason(error) + " (" +
                             std::to_string(bytes / 1024) + " KiB could not be written)");
  }
}

}  // namespace framelens::app
