// Locating the sample models and media beside the project ($FRAMELENS_SHARED_DIR, else the
// folder the build was configured with), for the tests and the benchmarks alike.
#ifndef FRAMELENS_TESTKIT_SHARED_FILES_H
#define FRAMELENS_TESTKIT_SHARED_FILES_H

#include <filesystem>
#include <string>

namespace framelens::testing {

// The shared folder: $FRAMELENS_SHARED_DIR if set, else the one configured at build time.
std::filesystem::path shared_dir();

// shared_dir()/relative, or an empty path when that file does not exist.
std::filesystem::path shared_file(const std::string& relative);

// shared_dir()/relative; throws std::runtime_error naming the path when that file is missing.
std::filesystem::path required_shared_file(const std::string& relative);

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTKIT_SHARED_FILES_H
