// A results file that only ever holds whole lines: each line goes out in one write at the end
// of the lines before it, and a write that fails (a full disk) is cut back off, so a reader
// never finds half a line and the program stops with what it had.
#ifndef FRAMELENS_APP_WHOLE_LINE_FILE_H
#define FRAMELENS_APP_WHOLE_LINE_FILE_H

#include <cstdint>
#include <filesystem>
#include <string>

namespace framelens::app {

class WholeLineFile {
 public:
  // Creates or empties the file. Throws std::runtime_error when it cannot be opened.
  explicit WholeLineFile(const std::filesystem::path& path);
  ~WholeLineFile();
  WholeLineFile(const WholeLineFile&) = delete;
  WholeLineFile& operator=(const WholeLineFile&) = delete;

  // Appends `line` (which should end in a newline). On failure the file is cut back to the
  // lines before, and std::runtime_error names the cause. Not for two threads at once.
  void append(const std::string& line);

  // Bytes of whole lines in the file.
  std::uint64_t size() const { return size_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Writes `bytes` to a temporary name beside `path` and renames it into place, so that `path`
// either holds all of them or does not exist. Throws std::runtime_error naming `path` when
// they cannot be written; nothing is left behind then.
void write_file_whole(const std::filesystem::path& path, const void* bytes, std::size_t size);

// Fails (std::runtime_error naming `dir`) unless `dir` takes `bytes` more: writes and
// synchronises a probe file of that size there and removes it.
void check_free_space(const std::filesystem::path& dir, std::size_t bytes);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_WHOLE_LINE_FILE_H
