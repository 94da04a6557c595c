// Paths as UTF-8 text and as the narrow names that OpenCV's file functions and the library take.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "client/path_text.h"
#include "testkit/temp_dir.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;

// Takes names with spaces, accents and Chinese characters through the path helpers: from UTF-8 to
// a path and back, then as a narrow name to OpenCV, which writes and reads an image there.
class PathText : public ::testing::TestWithParam<const char*> {};

TEST_P(PathText, FolderNamesSurviveTheWayToNarrowFileFunctions) {
  const std::string folder_name = GetParam();
  framelens::testing::TempDir dir;
  const fs::path folder = dir.path() / path_from_utf8(folder_name);
  EXPECT_EQ(utf8_of(path_from_utf8(folder_name)), folder_name);

  const fs::path image = folder / path_from_utf8("frame " + folder_name + ".png");
  fs::create_directories(folder);
  const cv::Mat frame(12, 16, CV_8UC3, cv::Scalar(10, 200, 30));
  ASSERT_TRUE(cv::imwrite(narrow_path(image), frame)) << utf8_of(image);
  // The standard library looks for the file by its real path, which shows that OpenCV did not
  // write it under a garbled name.
  EXPECT_TRUE(fs::is_regular_file(image));
  const cv::Mat read = cv::imread(narrow_path(image), cv::IMREAD_COLOR);
  ASSERT_FALSE(read.empty());
  // PNG is lossless, so the largest pixel difference must be exactly zero.
  EXPECT_EQ(cv::norm(read, frame, cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Names, PathText,
                         ::testing::Values("plain", "with space", "mod\u00e8les", "\u6a21\u578b",
                                           "caf\u00e9-\u00fc\u00df"));

}  // namespace
}  // namespace framelens::app
