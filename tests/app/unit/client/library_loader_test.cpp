// Loading the library by path and resolving its six functions by name.
#include <string>

#include <gtest/gtest.h>

#include "client/library_loader.h"
#include "framelens/version.h"
#include "testkit/temp_dir.h"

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
  // The file exists, so this reaches the loading step itself and not the case of a missing path.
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
  // The pointers in f lead to code of the loaded library, so library stays in scope as long as f
  // is used.
  const auto library = LoadedLibrary::load(FAKE_LIBRARY_PATH);
  const LibraryFunctions& f = library->functions();
  ASSERT_TRUE(f.initialize && f.initcam && f.updatecam && f.detect && f.detect_face &&
              f.detect_parking_lot);
  f.initialize();
  EXPECT_EQ(f.initcam(4, false), 1);
  DetectionRecord record{};
  // The remaining entries of the array are null; one record is enough because the call is expected
  // to report nothing.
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
  // Even with a null argument the folder has to come out as an absolute path that exists.
  const std::filesystem::path dir = executable_dir(nullptr);
  EXPECT_TRUE(dir.is_absolute());
  EXPECT_TRUE(std::filesystem::exists(dir));
}

// One case for the default path: which of the two files are created, and whether the installed
// path or the one beside the program is expected.
struct LibraryPlacement {
  std::string test_name;
  bool beside_program;
  bool installed;
  bool expect_installed;
};

// GoogleTest finds this function by the type's namespace and shows the case's name in place of its
// raw bytes.
void PrintTo(const LibraryPlacement& placement, std::ostream* out) {
  *out << placement.test_name;
}

class DefaultLibraryPath : public ::testing::TestWithParam<LibraryPlacement> {};

TEST_P(DefaultLibraryPath, PrefersTheLibraryBesideTheProgram) {
  const LibraryPlacement& placement = GetParam();
  framelens::testing::TempDir root;
  const std::filesystem::path program_dir = root.path() / "bin";
  std::filesystem::create_directories(program_dir);
  const std::filesystem::path beside = program_dir / library_file_name();
  // Paths compare element by element, so "bin/.." has to be folded away first for the comparison
  // below to hold.
  const std::filesystem::path installed =
      (program_dir / installed_library_from_program()).lexically_normal();
  if (placement.beside_program) framelens::testing::write_file(beside, "library");
  if (placement.installed) framelens::testing::write_file(installed, "library");
  // With neither file present the path beside the program is expected, so a later load error names
  // that place.
  EXPECT_EQ(default_library_path(program_dir), placement.expect_installed ? installed : beside);
}

INSTANTIATE_TEST_SUITE_P(Placements, DefaultLibraryPath,
                         ::testing::Values(LibraryPlacement{"BuildFolder", true, false, false},
                                           LibraryPlacement{"Installed", false, true, true},
                                           LibraryPlacement{"Both", true, true, false},
                                           LibraryPlacement{"NeitherNamesTheOneBeside", false,
                                                            false, false}),
                         [](const ::testing::TestParamInfo<LibraryPlacement>& placement) {
                           return placement.param.test_name;
                         });

TEST(LibraryLoader, TheInstalledLibraryIsTheVersionedOneInTheLibraryFolder) {
  const std::string path = installed_library_from_program();
#if defined(_WIN32)
  EXPECT_EQ(path, "framelens.dll");  // installed in bin, beside the program
#else
  const std::string file = "/libframelens.so." + std::to_string(FRAMELENS_VERSION_MAJOR);
  // Searching backwards from position 0 can match at the very start alone, which makes this a test
  // for the prefix.
  EXPECT_EQ(path.rfind("../", 0), 0u) << path;
  // Without this check a shorter path would make the unsigned subtraction below wrap, and substr
  // would throw.
  ASSERT_GE(path.size(), file.size()) << path;
  EXPECT_EQ(path.substr(path.size() - file.size()), file) << path;
#endif
}

}  // namespace
}  // namespace framelens::app
