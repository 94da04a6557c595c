// Tests that need the sample models and media skip with a message when they are absent.
#ifndef FRAMELENS_TESTS_SUPPORT_SHARED_FILES_H
#define FRAMELENS_TESTS_SUPPORT_SHARED_FILES_H

#include <filesystem>

#include <gtest/gtest.h>

#include "testkit/shared_files.h"

// Declares `var` as the path of a shared file, or skips the test with a message naming it.
#define FRAMELENS_REQUIRE_SHARED_FILE(var, relative)                                       \
  const std::filesystem::path var = ::framelens::testing::shared_file(relative);           \
  if (var.empty()) {                                                                       \
    GTEST_SKIP() << "needs " << (::framelens::testing::shared_dir() / (relative)).string() \
                 << " (the shared models/media folder beside the project)";                \
  }

#endif  // FRAMELENS_TESTS_SUPPORT_SHARED_FILES_H
