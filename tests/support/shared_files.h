// Locating the sample models and media beside the project; tests skip when they are absent.
#ifndef FRAMELENS_TESTS_SUPPORT_SHARED_FILES_H
#define FRAMELENS_TESTS_SUPPORT_SHARED_FILES_H

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace framelens::testing {

// The shared folder: $FRAMELENS_SHARED_DIR if set, else the one configured at build time.
std::filesystem::path shared_dir();

// shared_dir()/relative, or an empty path when that file does not exist.
std::filesystem::path shared_file(const std::string& relative);

}  // namespace framelens::testing

// Declares `var` as the path of a shared file, or skips the test with a message naming it.
#define FRAMELENS_REQUIRE_SHARED_FILE(var, relative)                                       \
  const std::filesystem::path var = ::framelens::testing::shared_file(relative);           \
  if (var.empty()) {                                                                       \
    GTEST_SKIP() << "needs " << (::framelens::testing::shared_dir() / (relative)).string() \
                 << " (the shared models/media folder beside the project)";                \
  }

#endif  // FRAMELENS_TESTS_SUPPORT_SHARED_FILES_H
