// On a file system that runs full, the results file keeps only whole lines, a file written whole
// is there complete or not at all, and the room check at the start says so.
#include "outputs/whole_line_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/small_tmpfs.h"
#include "testkit/temp_dir.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(WholeLineFileTest, AppendsLinesAndWritesFilesWhole) {
  framelens::testing::TempDir dir;
  {
    WholeLineFile file(dir.path() / "lines");
    file.append("one\n");
    file.append("two\n");
    EXPECT_EQ(file.size(), 8u);
  }
  EXPECT_EQ(contents(dir.path() / "lines"), "one\ntwo\n");
  const std::string bytes(10000, 'j');
  write_file_whole(dir.path() / "snapshot.jpg", bytes.data(), bytes.size());
  EXPECT_EQ(contents(dir.path() / "snapshot.jpg"), bytes);
  EXPECT_EQ(entries(dir.path()), 2u);  // no temporary file left
  EXPECT_NO_THROW(check_free_space(dir.path(), 4096));
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(WholeLineFileTest, AFullFileSystemLeavesOnlyWholeLinesAndWholeFiles) {
  FRAMELENS_REQUIRE_SMALL_TMPFS(disk, 64 * 1024);
  WholeLineFile file(disk.path() / "results.jsonl");
  const std::string line = std::string(999, 'r') + "\n";
  std::uint64_t whole = 0;
  try {
    for (int i = 0; i < 1000; ++i) {
      file.append(line);
      whole += line.size();
    }
    FAIL() << "64 KiB took 1 MB";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("the file ends with the last whole line"),
              std::string::npos)
        << error.what();
  }
  EXPECT_GT(whole, 0u);
  EXPECT_EQ(file.size(), whole);
  EXPECT_EQ(fs::file_size(disk.path() / "results.jsonl"), whole);
  const std::string written = contents(disk.path() / "results.jsonl");
  EXPECT_EQ(written.back(), '\n');

  const std::string bytes(8192, 'j');
  EXPECT_THROW(write_file_whole(disk.path() / "snapshot.jpg", bytes.data(), bytes.size()),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(disk.path() / "snapshot.jpg"));
  EXPECT_THROW(check_free_space(disk.path(), 8192), std::runtime_error);
  EXPECT_EQ(entries(disk.path()), 1u);  // the results file alone: no temporary or probe
}

}  // namespace
}  // namespace framelens::app
