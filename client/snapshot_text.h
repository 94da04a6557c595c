// Reading what detect_face writes into a slot: the base64 text of the snapshot's JPEG and the
// name carrying three landmarks and the snapshot's size. Pure text handling, shared by the host
// program and the tests that check the library's output.
#ifndef FRAMELENS_CLIENT_SNAPSHOT_TEXT_H
#define FRAMELENS_CLIENT_SNAPSHOT_TEXT_H

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <opencv2/core/types.hpp>

namespace framelens::app {

// Strict RFC 4648 base64 (standard alphabet, '=' padding, no line breaks): the length a multiple
// of four, '=' only as the last one or two characters, the bits they stand for zero. Nothing for
// any other text.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

// What a snapshot name says: "%d-%d-%d-%d-%d-%d_%d-%d", the first three landmarks relative to
// the snapshot's top-left corner, then the snapshot's width and height.
struct SnapshotName {
  std::array<cv::Point, 3> landmarks;
  int width = 0;
  int height = 0;
};

// Nothing unless the whole name has that form and is written the way the library formats it
// (no '+', no leading zeros, no "-0"), i.e. formats back to itself.
std::optional<SnapshotName> parse_snapshot_name(std::string_view name);

}  // namespace framelens::app

#endif  // FRAMELENS_CLIENT_SNAPSHOT_TEXT_H
