// A fresh library state per test, with its models freed afterwards.
#ifndef FRAMELENS_TESTS_SUPPORT_LIBRARY_FIXTURE_H
#define FRAMELENS_TESTS_SUPPORT_LIBRARY_FIXTURE_H

#include <string>

#include <gtest/gtest.h>

#include "registry/configuration.h"
#include "registry/library_state.h"
#include "testkit/scripted_backends.h"

namespace framelens::testing {

class LibraryTest : public ::testing::Test {
 protected:
  ~LibraryTest() override { release_models(state); }

  // updatecam / initcam with what they print kept in `output`.
  int captured_updatecam(int id, bool det, bool track, bool face, bool park, const char* folder) {
    ::testing::internal::CaptureStdout();
    const int result = updatecam(state, id, det, track, face, park, folder);
    output = ::testing::internal::GetCapturedStdout();
    return result;
  }
  int captured_initcam(int id, bool det) {
    ::testing::internal::CaptureStdout();
    const int result = initcam(state, id, det);
    output = ::testing::internal::GetCapturedStdout();
    return result;
  }

  LibraryState state;
  std::string output;
};

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTS_SUPPORT_LIBRARY_FIXTURE_H
