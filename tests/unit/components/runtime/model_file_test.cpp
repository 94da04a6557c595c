// Model files are opened without blocking and refused unless they are regular files within
// their format's size, before a byte is read.
#include "components/runtime/model_file.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "testkit/temp_dir.h"

namespace framelens {
namespace {

namespace fs = std::filesystem;

TEST(ModelFileTest, ReadsARegularFileAndItsPrefixes) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "model", "0123456789");
  testing::link_file(dir.path() / "model", dir.path() / "link");
  // The limit of 10 equals the file's size, so the bound is inclusive.
  const std::vector<unsigned char> all = read_model_file((dir.path() / "link").string(), 10, "m");
  EXPECT_EQ(std::string(all.begin(), all.end()), "0123456789");
  const ModelFile file((dir.path() / "model").string(), 100, "m");
  EXPECT_EQ(file.size(), 10u);
  const std::vector<unsigned char> head = file.read_prefix(4);
  EXPECT_EQ(std::string(head.begin(), head.end()), "0123");
  // Asking for more than the file holds gives what is there. Getting 10 bytes, not the 6 left
  // after the prefix of 4, shows that each prefix starts at the file's first byte.
  EXPECT_EQ(file.read_prefix(50).size(), 10u);
}

#ifndef _WIN32
TEST(ModelFileTest, RefusesWhatIsNotARegularFileWithinItsSize) {
  testing::TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir.path() / "link_to_fifo");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  fs::create_directories(dir.path() / "folder");
  { std::ofstream sparse(dir.path() / "sparse", std::ios::binary); }
  // Growing the file sets its length without writing 50 GiB of data. The 64-bit operand matters:
  // 50 << 30 does not fit in a 32-bit int.
  fs::resize_file(dir.path() / "sparse", std::uint64_t{50} << 30);
  testing::write_file(dir.path() / "eleven", "01234567890");
  struct Case {
    const char* what;
    std::string path;
    const char* message;
  };
  const Case cases[] = {
      {"FIFO", fifo.string(), "not a regular file"},
      {"link to a FIFO", (dir.path() / "link_to_fifo").string(), "not a regular file"},
      {"/dev/zero", "/dev/zero", "not a regular file"},
      {"/dev/null", "/dev/null", "not a regular file"},
      {"directory", (dir.path() / "folder").string(), "a directory"},
      {"dangling link", (dir.path() / "dangling").string(), "cannot open the model file"},
      {"sparse 50 GiB", (dir.path() / "sparse").string(), "50.0 GiB, more than the 10 bytes"},
      {"one byte too many", (dir.path() / "eleven").string(), "more than the 10 bytes"},
  };
  for (const Case& c : cases) {
    try {
      ModelFile file(c.path, 10, "face model " + c.path);
      // A non-fatal failure, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      // rfind from position 0 can match only at the very start, so this checks that the caller's
      // label opens the message.
      EXPECT_EQ(message.rfind("face model " + c.path + ": ", 0), 0u) << c.what << ": " << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    }
  }
}

TEST(ModelFileTest, AFileThatShrinksAfterItWasOpenedFailsToRead) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "model";
  testing::write_file(path, std::string(4096, 'x'));
  const ModelFile file(path.string(), 1 << 20, "parking model");
  // The 4096 bytes asked for below were there at opening, but only 100 remain. The read has to
  // throw rather than return a short or padded buffer.
  fs::resize_file(path, 100);
  EXPECT_THROW(file.read_prefix(4096), std::runtime_error);
}
#endif

TEST(ModelFileTest, DescribesByteCounts) {
  EXPECT_EQ(describe_bytes(0), "0 bytes");
  // The last count before the unit changes: 1024 bytes make one KiB, so 1536 gives 1.5.
  EXPECT_EQ(describe_bytes(1023), "1023 bytes");
  EXPECT_EQ(describe_bytes(1536), "1.5 KiB");
  EXPECT_EQ(describe_bytes(std::uint64_t{2} << 30), "2.0 GiB");
  // The largest 64-bit count, one byte short of 16 EiB, rounds up to 16.0 without overflowing.
  EXPECT_EQ(describe_bytes(~std::uint64_t{0}), "16.0 EiB");
}

}  // namespace
}  // namespace framelens
