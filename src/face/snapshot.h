// A reported face as the host receives it: the crop cut out of the frame as a JPEG file in
// base64 text, the track id, and a name carrying three landmark positions inside the crop and
// the crop size ("%d-%d-%d-%d-%d-%d_%d-%d").
#ifndef FRAMELENS_FACE_SNAPSHOT_H
#define FRAMELENS_FACE_SNAPSHOT_H

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "components/boxes/bbox.h"
#include "components/boxes/lite_types.h"
#include "components/encoding/base64.h"
#include "framelens/framelens.h"

namespace framelens {

// The longest name (eight values of 11 characters and seven separators) is 95 characters, so
// every name fits kSnapshotNameCapacity with its zero byte.
static_assert(kSnapshotNameCapacity == 8 * 11 + 7 + 1, "the longest name fits its buffer");

constexpr int kSnapshotJpegQuality = 100;

// Turns a crop into a JPEG file; false when the encoder refuses the image. The library always
// uses imencode_jpeg; tests substitute encoders that refuse.
using JpegEncoder = std::function<bool(const cv::Mat& crop, const std::vector<int>& params,
                                       std::vector<unsigned char>& jpeg)>;

// cv::imencode with the extension ".jpg".
bool imencode_jpeg(const cv::Mat& crop, const std::vector<int>& params,
                   std::vector<unsigned char>& jpeg);

// The encoder parameters of every snapshot: JPEG quality 100.
std::vector<int> snapshot_jpeg_params();

// The eight values of a snapshot name: the first three landmarks relative to the crop's corner
// (each coordinate truncated toward zero to a signed 32-bit integer before the subtraction),
// then the crop's width and height. False when the landmarks hold fewer than three points or one
// of their coordinates is outside the signed 32-bit range (or not a number): no name can be
// formed, and only the points that exist are read.
bool snapshot_name_values(const bbox_t& crop, const LandmarksType& landmarks,
                          std::array<int, 8>& values);

// Formats the values into a name buffer of kSnapshotNameCapacity bytes, zero byte included.
void write_snapshot_name(char* name, const std::array<int, 8>& values);

// The host's three parallel slot arrays.
struct SnapshotSlots {
  char** texts;
  char** names;
  int* track_ids;
};

// What stays the same for all faces of one call.
struct SnapshotCoding {
  const Base64Alphabet& alphabet;
  const std::vector<int>& jpeg_params;
  const JpegEncoder& encode_jpeg;
};

// Fills slot `slot` for one face: the JPEG of the crop (a view into the frame, no pixel copied)
// in base64 with a zero byte behind it, the track id and the name. The crop must lie inside the
// frame. False, with nothing written, when the name cannot be formed or the encoder refuses
// the crop. Errors of the encoder or of an allocation propagate.
bool encode_face_snapshot(const cv::Mat& frame, const bbox_t& crop_box,
                          const LandmarksType& landmarks, unsigned int track_id, int slot,
                          const SnapshotSlots& slots, const SnapshotCoding& coding);

}  // namespace framelens

#endif  // FRAMELENS_FACE_SNAPSHOT_H
