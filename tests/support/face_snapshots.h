// Reading back what face capture wrote: a base64 decoder of our own (independent of the
// library's encoder), the snapshot name's eight values, and slot buffers that show which slots
// were written.
#ifndef FRAMELENS_TESTS_SUPPORT_FACE_SNAPSHOTS_H
#define FRAMELENS_TESTS_SUPPORT_FACE_SNAPSHOTS_H

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace framelens::testing {

// Strict RFC 4648 section 4 decoding: length a multiple of four, only alphabet characters, "="
// only as the last one or two characters, unused pad bits zero. Nothing on any violation.
std::optional<std::vector<unsigned char>> base64_decode(const std::string& text);

// The eight integers of a name "%d-%d-%d-%d-%d-%d_%d-%d"; nothing unless the whole text has that
// form and formats back to itself.
std::optional<std::array<int, 8>> parse_snapshot_name(const std::string& name);

// A snapshot text decoded to an image (base64, then cv::imdecode); empty when either fails.
cv::Mat decode_snapshot(const std::string& text);

// Host-side slot arrays. Every buffer starts with a marker so a test can tell written slots
// from untouched ones; a few guard bytes behind each name buffer must stay as they were.
class SnapshotSlotBuffers {
 public:
  static constexpr int kUntouchedTrackId = -777;
  explicit SnapshotSlotBuffers(int slots = 10, std::size_t text_capacity = 1 << 21);

  char** texts() { return text_pointers_.data(); }
  char** names() { return name_pointers_.data(); }
  int* track_ids() { return track_ids_.data(); }

  std::string text(int slot) const;  // up to its zero byte
  std::string name(int slot) const;
  int track_id(int slot) const { return track_ids_[static_cast<std::size_t>(slot)]; }
  bool untouched(int slot) const;
  // Nothing was written behind the zero byte of any text, nor behind any name buffer.
  bool guards_intact() const;

 private:
  std::vector<std::vector<char>> text_buffers_;
  std::vector<std::vector<char>> name_buffers_;
  std::vector<char*> text_pointers_;
  std::vector<char*> name_pointers_;
  std::vector<int> track_ids_;
};

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTS_SUPPORT_FACE_SNAPSHOTS_H
