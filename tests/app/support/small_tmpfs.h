// A small tmpfs mounted for one test, to run out of space on purpose. Mounting needs
// privileges: where it is refused, `mounted()` is false and `why_not()` says why.
#ifndef FRAMELENS_TESTS_APP_SUPPORT_SMALL_TMPFS_H
#define FRAMELENS_TESTS_APP_SUPPORT_SMALL_TMPFS_H

#include <cstddef>
#include <filesystem>
#include <string>

#include "testkit/temp_dir.h"

namespace framelens::app::testing {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::size_t bytes);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return dir_.path(); }

  // Fills the file system to the last byte with `name`.
  void fill(const std::string& name) const;

 private:
  framelens::testing::TempDir dir_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace framelens::app::testing

// Declares `var`, a SmallTmpfs of `bytes`, or skips the test with the reason.
#define FRAMELENS_REQUIRE_SMALL_TMPFS(var, bytes)                                           \
  ::framelens::app::testing::SmallTmpfs var(bytes);                                         \
  if (!var.mounted()) {                                                                     \
    GTEST_SKIP() << "needs a small tmpfs to fill, and mounting one is not permitted here (" \
                 << var.why_not() << ")";                                                   \
  }

#endif  // FRAMELENS_TESTS_APP_SUPPORT_SMALL_TMPFS_H
