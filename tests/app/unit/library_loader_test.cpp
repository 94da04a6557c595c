// Loading the library by path and resolving its six functions by name.
#include <string>

#include <gtest/gtest.h>

#include "library_loader.h"
#include "support/temp_dir.h"

namespace framelens::app {
namespace {

std::string load_error(const std::filesystem::path& path) {
  try {
    LoadedLibrary::load(path);
  } catch (const LibraryError& error) {
    return error.what();
  }
  return "";
}

TEST(LibraryLoader, MissingLibraryIsNamed) {
  const std::string error = load_error("/nowhere/libframelens.so");
  EXPECT_NE(error.find("/nowhere/libframelens.so"), std::string::npos) << error;
  EXPECT_NE(error.find("--library"), std::string::npos) << error;
}

TEST(LibraryLoader, AFileThatIsNoLibraryIsNamed) {
  framelens::testing::TempDir dir;
  framelens::testing::write_file(dir.path() / "libframelens.so", "not a shared object");
  const std::string error = load_error(dir.path() / "libframelens.so");
  EXPECT_NE(error.find((dir.path() / "libframelens.so").string()), std::string::npos) << error;
  EXPECT_NE(error.find("cannot load"), std::string::npos) << error;
}

TEST(LibraryLoader, AMissingFunctionIsNamed) {
  const std::string error = load_error(FAKE_INCOMPLETE_LIBRARY_PATH);
  EXPECT_NE(error.find("lacks the function detect_parking_lot"), std::string::npos) << error;
  EXPECT_NE(error.find(FAKE_INCOMPLETE_LIBRARY_PATH), std::string::npos) << error;
}

TEST(LibraryLoader, ResolvesAllSixFunctionsOfTheStandIn) {
  const auto library = LoadedLibrary::load(FAKE_LIBRARY_PATH);
  const LibraryFunctions& f = library->functions();
  ASSERT_TRUE(f.initialize && f.initcam && f.updatecam && f.detect && f.detect_face &&
              f.detect_parking_lot);
  f.initialize();
  EXPECT_EQ(f.initcam(4, false), 1);
  DetectionRecord record{};
  DetectionRecord* records[kDetectionRecords] = {&record};
  EXPECT_EQ(f.detect(cv::Mat(10, 10, CV_8UC3), 4, records), 0);  // no detector loaded
}

TEST(LibraryLoader, ResolvesAllSixFunctionsOfTheRealLibrary) {
  const auto library = LoadedLibrary::load(FRAMELENS_LIBRARY_PATH);
  const LibraryFunctions& f = library->functions();
  EXPECT_TRUE(f.initialize && f.initcam && f.updatecam && f.detect && f.detect_face &&
              f.detect_parking_lot);
  EXPECT_EQ(f.initcam(1, true), 1);
}

TEST(LibraryLoader, TheDefaultIsNextToTheExecutable) {
  EXPECT_EQ(std::string(library_file_name()), "libframelens.so");
  const std::filesystem::path dir = executable_dir(nullptr);
  EXPECT_TRUE(dir.is_absolute());
  EXPECT_TRUE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace framelens::app
