#include "support/small_tmpfs.h"

#include <cerrno>
#include <cstring>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace framelens::app::testing {

SmallTmpfs::SmallTmpfs(std::size_t bytes) {
#if defined(__linux__)
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    why_not_ = std::string("mount: ") + std::strerror(errno);
  }
#else
  (void)bytes;
  why_not_ = "tmpfs is a Linux file system";
#endif
}

SmallTmpfs::~SmallTmpfs() {
#if defined(__linux__)
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
#endif
}

void SmallTmpfs::fill(const std::string& name) const {
#if defined(__linux__)
  const int fd = ::open((dir_.path() / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::vector<char> block(4096, 'x');
  while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
  }
  // The last partial block, byte by byte.
  while (fd >= 0 && ::write(fd, block.data(), 1) > 0) {
  }
  if (fd >= 0) ::close(fd);
#else
  (void)name;
#endif
}

}  // namespace framelens::app::testing
