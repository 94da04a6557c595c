// The host's side of detect_face: the nine slots it must provide, and what it makes of what the
// library writes into them (base64 JPEG text, a name carrying landmarks and size, a track id).
#ifndef FRAMELENS_CLIENT_FACE_SNAPSHOTS_H
#define FRAMELENS_CLIENT_FACE_SNAPSHOTS_H

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "client/snapshot_text.h"
#include "framelens/framelens.h"

namespace framelens::app {

// Bytes a baseline JPEG of a crop of at most width x height pixels can take, with a margin.
// The library encodes at quality 100 with OpenCV's default 4:2:0 sampling: per 8x8 block at
// most 22 bits of DC (11-bit code, 11 bits of magnitude) and 63 AC values of at most 26 bits
// (16-bit code, 10 bits of magnitude), 207.5 bytes; six blocks per 16x16 unit make 4.87 bytes
// per pixel of the crop padded to whole units. Doubling that covers the worst case of byte
// stuffing (every 0xFF followed by a zero byte), and 4 KiB cover the headers. Real crops take
// 2 bytes per pixel at most (random noise) and usually well under one.
std::size_t jpeg_size_bound(int width, int height);

// Size of a snapshot text buffer: the base64 text of the largest JPEG and its zero byte.
std::size_t snapshot_text_capacity(int frame_width, int frame_height);

// The caller-owned storage detect_face writes into, sized from the frame: any face crop lies
// inside the frame, so text buffers hold the base64 text of a JPEG of the whole frame. They are
// allocated without being touched, so only the pages the library writes take memory.
class FaceSlots {
 public:
  FaceSlots();
  // Makes sure the text buffers fit frames of this size (they only ever grow).
  void ensure_capacity(int frame_width, int frame_height);
  void clear();  // empties every text and name, so that a slot left unwritten reads empty

  char** texts() { return text_pointers_.data(); }
  char** names() { return name_pointers_.data(); }
  int* track_ids() { return track_ids_.data(); }
  std::size_t text_capacity() const { return text_capacity_; }

  // The text and name of slot j, bounded by their buffers (no zero byte: the whole buffer).
  std::string_view text(int slot) const;
  std::string_view name(int slot) const;
  int track_id(int slot) const { return track_ids_[static_cast<std::size_t>(slot)]; }

 private:
  std::size_t text_capacity_ = 0;
  std::array<std::unique_ptr<char[]>, kFaceSlots> texts_;
  std::array<std::array<char, kSnapshotNameCapacity>, kFaceSlots> names_{};
  std::array<char*, kFaceSlots> text_pointers_{};
  std::array<char*, kFaceSlots> name_pointers_{};
  std::array<int, kFaceSlots> track_ids_{};
};

// The file name under snapshots/ for slot `slot` of a frame; it ends in the library's name, so
// the snapshot's size stays readable from it.
std::string snapshot_file_name(int camera, long long frame, int slot, std::string_view name);

// Where a snapshot (a crop of the frame, passed through JPEG) lies in the frame: the position
// with the least squared difference of brightness, found on a reduced scale and refined at full
// scale. Nothing when the crop does not fit or no position is close enough to be the crop.
std::optional<cv::Rect> locate_crop(const cv::Mat& frame, const cv::Mat& crop);

}  // namespace framelens::app

#endif  // FRAMELENS_CLIENT_FACE_SNAPSHOTS_H
