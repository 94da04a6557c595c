// Reading back what face capture wrote, with the host program's decoder and name parser
// (independent of the library's encoder), and slot buffers that show which slots were written.
#ifndef FRAMELENS_TESTKIT_FACE_SNAPSHOTS_H
#define FRAMELENS_TESTKIT_FACE_SNAPSHOTS_H

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "client/snapshot_text.h"
#include "framelens/framelens.h"

namespace framelens::testing {

// The host program's reading of slot texts and names, independent of the library's encoding.
using app::base64_decode;
using app::parse_snapshot_name;

// A snapshot text decoded to an image (base64, then cv::imdecode); empty when either fails.
cv::Mat decode_snapshot(const std::string& text);

// Host-side slot arrays. Every buffer starts with a marker so a test can tell written slots
// from untouched ones; a few guard bytes behind each name buffer must stay as they were.
class SnapshotSlotBuffers {
 public:
  static constexpr int kUntouchedTrackId = -777;
  // One slot more than the library may fill, to see that it stays untouched.
  static constexpr int kSlotsWithSpare = kFaceSlots + 1;
  explicit SnapshotSlotBuffers(int slots = kSlotsWithSpare, std::size_t text_capacity = 1 << 21);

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

#endif  // FRAMELENS_TESTKIT_FACE_SNAPSHOTS_H
