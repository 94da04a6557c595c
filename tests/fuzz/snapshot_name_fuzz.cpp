// Snapshot names from arbitrary crops and landmarks. The eight values must equal those worked
// out here (each of the first three landmarks truncated toward zero to a signed 32-bit integer,
// minus the crop's corner with 32-bit wrapping, then the crop's size), or be refused exactly when
// there are fewer than three points or a coordinate no signed 32-bit integer holds; landmarks are
// kept in storage of exactly their size so that a read of a point that is not there is caught.
// The name written into a guarded 96-byte buffer must end with its zero byte inside it, be the
// decimal text built here, and read back with "%d-%d-%d-%d-%d-%d_%d-%d" to the same integers.
// Finally encode_face_snapshot, with an encoder that hands back bytes from the input or
// refuses, must write the slot in full or leave it untouched.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include <opencv2/core/mat.hpp>

#include "face/snapshot.h"
#include "fuzz_support.h"

namespace {

using framelens::bbox_t;
using framelens::kFaceSlots;
using framelens::kSnapshotNameCapacity;
using framelens::LandmarksType;

constexpr char kUnwritten = '\x5a';
constexpr std::size_t kGuard = 16;

using framelens::fuzz::any_float;
using framelens::fuzz::require;

// A landmark coordinate: raw bits, near the ends of the 32-bit range, or an ordinary pixel.
float coordinate(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      return any_float(input);
    case 1: {
      const float edge = input.ConsumeBool() ? 2147483648.0f : -2147483648.0f;
      return input.ConsumeBool() ? std::nextafter(edge, 0.0f) : edge;
    }
    default: {
      const float whole = static_cast<float>(input.ConsumeIntegralInRange<int>(-400, 4000));
      return whole + input.ConsumeIntegral<std::uint8_t>() / 256.0f;
    }
  }
}

unsigned int crop_value(FuzzedDataProvider& input) {
  return input.ConsumeBool() ? input.ConsumeIntegralInRange<unsigned int>(0, 4000)
                             : input.ConsumeIntegral<unsigned int>();
}

// Truncation toward zero when a signed 32-bit integer holds the result.
std::optional<std::int64_t> to_int(float value) {
  const double v = value;
  if (std::isnan(v)) return std::nullopt;
  const double whole = std::trunc(v);
  if (whole < -2147483648.0 || whole > 2147483647.0) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

// A 64-bit value taken modulo 2^32 as a signed 32-bit integer.
int wrapped(std::int64_t value) {
  std::int64_t v = value % 4294967296LL;
  if (v < 0) v += 4294967296LL;
  if (v >= 2147483648LL) v -= 4294967296LL;
  return static_cast<int>(v);
}

std::optional<std::array<int, 8>> reference_values(const bbox_t& crop,
                                                   const std::vector<cv::Point2f>& points) {
  if (points.size() < 3) return std::nullopt;
  std::array<int, 8> values{};
  for (int i = 0; i < 3; ++i) {
    const auto x = to_int(points[i].x), y = to_int(points[i].y);
    if (!x || !y) return std::nullopt;
    values[2 * i] = wrapped(*x - std::int64_t{crop.x});
    values[2 * i + 1] = wrapped(*y - std::int64_t{crop.y});
  }
  values[6] = wrapped(crop.width);
  values[7] = wrapped(crop.height);
  return values;
}

// Decimal text of a signed value without printf.
std::string decimal(int value) {
  const bool negative = value < 0;
  std::uint64_t magnitude = negative ? -static_cast<std::int64_t>(value) : value;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
}

std::string reference_name(const std::array<int, 8>& v) {
  std::string name;
  for (int i = 0; i < 8; ++i) {
    if (i > 0) name += i == 6 ? "_" : "-";
    name += decimal(v[i]);
  }
  return name;
}

// Writes the name into a buffer with guards on both sides and checks all of the above.
void check_name(const std::array<int, 8>& values) {
  char buffer[kGuard + kSnapshotNameCapacity + kGuard];
  std::memset(buffer, kUnwritten, sizeof buffer);
  char* name = buffer + kGuard;
  framelens::write_snapshot_name(name, values);
  for (std::size_t i = 0; i < kGuard; ++i) {
    require(buffer[i] == kUnwritten && name[kSnapshotNameCapacity + i] == kUnwritten);
  }
  const void* end = std::memchr(name, '\0', kSnapshotNameCapacity);
  require(end != nullptr);
  const std::string text(name);
  require(text.size() <= 95);
  require(text == reference_name(values));
  int read[8];
  int consumed = -1;
  require(std::sscanf(name, "%d-%d-%d-%d-%d-%d_%d-%d%n", &read[0], &read[1], &read[2], &read[3],
                      &read[4], &read[5], &read[6], &read[7], &consumed) == 8);
  require(consumed == static_cast<int>(text.size()));
  for (int i = 0; i < 8; ++i) require(read[i] == values[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  bbox_t crop;
  crop.x = crop_value(input);
  crop.y = crop_value(input);
  crop.width = crop_value(input);
  crop.height = crop_value(input);
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 6);
  std::vector<cv::Point2f> points;
  for (std::size_t i = 0; i < count; ++i) {
    const float x = coordinate(input);
    const float y = coordinate(input);
    points.emplace_back(x, y);
  }
  LandmarksType landmarks;
  landmarks.points.reserve(points.size());  // capacity equal to the size: no slack to read
  landmarks.points.assign(points.begin(), points.end());
  landmarks.valid = input.ConsumeBool();

  std::array<int, 8> values{};
  const bool formed = framelens::snapshot_name_values(crop, landmarks, values);
  const std::optional<std::array<int, 8>> expected = reference_values(crop, points);
  require(formed == expected.has_value());
  if (formed) {
    require(values == *expected);
    check_name(values);
  }

  // Any eight integers make a name that fits.
  std::array<int, 8> any{};
  for (int& v : any) v = input.ConsumeIntegral<int>();
  check_name(any);

  // The whole slot, for a crop inside a small frame and an encoder that may refuse.
  static const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(10, 20, 30));
  bbox_t inside;
  inside.x = input.ConsumeIntegralInRange<unsigned int>(0, 63);
  inside.y = input.ConsumeIntegralInRange<unsigned int>(0, 47);
  inside.width = input.ConsumeIntegralInRange<unsigned int>(1, 64 - inside.x);
  inside.height = input.ConsumeIntegralInRange<unsigned int>(1, 48 - inside.y);
  const bool encoder_agrees = input.ConsumeBool();
  const std::vector<unsigned char> jpeg = input.ConsumeBytes<unsigned char>(64);
  const int track_id = input.ConsumeIntegral<int>();
  const int slot = input.ConsumeIntegralInRange<int>(0, kFaceSlots - 1);

  constexpr std::size_t kTextCapacity = 4 * ((64 + 2) / 3) + 1;
  std::vector<std::vector<char>> texts(kFaceSlots, std::vector<char>(kTextCapacity, kUnwritten));
  std::vector<std::vector<char>> names(kFaceSlots,
                                       std::vector<char>(kSnapshotNameCapacity, kUnwritten));
  char* text_slots[kFaceSlots];
  char* name_slots[kFaceSlots];
  int ids[kFaceSlots];
  for (int j = 0; j < kFaceSlots; ++j) {
    text_slots[j] = texts[j].data();
    name_slots[j] = names[j].data();
    ids[j] = -77;
  }
  static const framelens::Base64Alphabet alphabet;
  const std::vector<int> params = framelens::snapshot_jpeg_params();
  const framelens::JpegEncoder encoder = [&](const cv::Mat& view, const std::vector<int>&,
                                             std::vector<unsigned char>& out) {
    require(view.cols == static_cast<int>(inside.width) &&
            view.rows == static_cast<int>(inside.height) &&
            view.data == frame.ptr(inside.y, inside.x));
    out = jpeg;
    return encoder_agrees;
  };
  const framelens::SnapshotCoding coding{alphabet, params, encoder};
  const bool written =
      framelens::encode_face_snapshot(frame, inside, landmarks, static_cast<unsigned int>(track_id),
                                      slot, {text_slots, name_slots, ids}, coding);
  std::array<int, 8> inside_values{};
  const bool nameable = framelens::snapshot_name_values(inside, landmarks, inside_values);
  require(written == (nameable && encoder_agrees));
  for (int j = 0; j < kFaceSlots; ++j) {
    if (written && j == slot) {
      const std::string text(texts[j].data());
      require(text ==
              framelens::base64_encode(jpeg.data(), static_cast<int>(jpeg.size()), alphabet));
      for (std::size_t i = text.size() + 1; i < kTextCapacity; ++i) {
        require(texts[j][i] == kUnwritten);  // nothing copied past the zero byte
      }
      require(ids[j] == track_id);
      require(std::string(names[j].data()) == reference_name(inside_values));
      continue;
    }
    for (char c : texts[j]) require(c == kUnwritten);
    for (char c : names[j]) require(c == kUnwritten);
    require(ids[j] == -77);
  }
  return 0;
}
