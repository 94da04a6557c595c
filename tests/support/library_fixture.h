// A fresh library state per test, with its models freed afterwards.
#ifndef FRAMELENS_TESTS_SUPPORT_LIBRARY_FIXTURE_H
#define FRAMELENS_TESTS_SUPPORT_LIBRARY_FIXTURE_H

#include <gtest/gtest.h>

#include "registry/library_state.h"
#include "support/scripted_backends.h"

namespace framelens::testing {

class LibraryTest : public ::testing::Test {
 protected:
  ~LibraryTest() override { release_models(state); }
  LibraryState state;
};

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTS_SUPPORT_LIBRARY_FIXTURE_H
