// Opening a model file that the host named, without trusting what the name points to.
//
// Models load while the registry lock is held, so a read that blocks or never ends would stop
// every camera. A FIFO, a device such as /dev/zero, a directory or a file far larger than its
// format allows is therefore refused before any byte is read: the path is opened without
// blocking, the opened file (after links) must be a regular file, and its size must be within
// the format's limit. The checks apply to the opened descriptor, so the file cannot be swapped
// between them and the read.
#ifndef FRAMELENS_COMPONENTS_RUNTIME_MODEL_FILE_H
#define FRAMELENS_COMPONENTS_RUNTIME_MODEL_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace framelens {

class ModelFile {
 public:
  // Opens `path` for reading. Throws std::runtime_error starting with `what` (the model's role
  // and path) when it cannot be opened, is not a regular file or has more than most_bytes.
  ModelFile(const std::string& path, std::uint64_t most_bytes, const std::string& what);
  ~ModelFile();
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  // The size the file had when it was opened.
  std::uint64_t size() const { return size_; }

  // The file's first `count` bytes (at most size()). Throws std::runtime_error starting with
  // `what` when they cannot be read, e.g. because the file shrank meanwhile.
  std::vector<unsigned char> read_prefix(std::uint64_t count) const;

 private:
  std::string what_;
  std::uint64_t size_ = 0;
#ifdef _WIN32
  std::string path_;
#else
  int fd_ = -1;
#endif
};

// The whole of a model file, opened and checked as ModelFile does.
std::vector<unsigned char> read_model_file(const std::string& path, std::uint64_t most_bytes,
                                           const std::string& what);

// "1.5 GiB"-style text of a byte count, for messages.
std::string describe_bytes(std::uint64_t bytes);

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_RUNTIME_MODEL_FILE_H
