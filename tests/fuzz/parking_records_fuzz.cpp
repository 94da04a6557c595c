// Parking detections from a model are arbitrary floats: edges may be NaN, infinite or huge, and
// labels any value. Each 21 bytes of input are one detection (x1, y1, x2, y2 as raw floats, the
// label, then a byte whose low bit is the valid flag). The records written must match a
// reference worked out here in double precision, in order, and nothing else may be written.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "parking/parking_records.h"

namespace {

using ::ParkingRecord;
using framelens::Boxf;

constexpr std::size_t kDetectionBytes = 4 * sizeof(float) + sizeof(std::uint32_t) + 1;
constexpr ParkingRecord kSentinel{-123456789, 987654321, -5, -6, -1};  // kind -1 is never written

using framelens::fuzz::require;

bool same(const ParkingRecord& a, const ParkingRecord& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.kind == b.kind;
}

// The value truncated toward zero, when it is a finite value whose truncation is a 32-bit int.
bool truncated(double value, std::int32_t& out) {
  if (!std::isfinite(value)) return false;
  const double whole = std::trunc(value);
  if (whole < -2147483648.0 || whole > 2147483647.0) return false;
  out = static_cast<std::int32_t>(whole);
  return true;
}

bool reference_record(const Boxf& box, ParkingRecord& out) {
  if (!box.valid) return false;
  // The differences are taken in single precision, as the records are defined.
  const float width_difference = box.x2 - box.x1;
  const float height_difference = box.y2 - box.y1;
  ParkingRecord r{};
  if (!truncated(width_difference, r.width) || !truncated(height_difference, r.height) ||
      !truncated(box.x1, r.x) || !truncated(box.y1, r.y)) {
    return false;
  }
  if (r.width < 50 || r.height < 50) return false;
  r.kind = (box.label == 2 || box.label == 5 || box.label == 7) ? 0 : 3;
  out = r;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Boxf> detections;
  for (std::size_t at = 0; at + kDetectionBytes <= size; at += kDetectionBytes) {
    Boxf box;
    std::memcpy(&box.x1, data + at, sizeof(float));
    std::memcpy(&box.y1, data + at + 4, sizeof(float));
    std::memcpy(&box.x2, data + at + 8, sizeof(float));
    std::memcpy(&box.y2, data + at + 12, sizeof(float));
    std::memcpy(&box.label, data + at + 16, sizeof(std::uint32_t));
    box.valid = (data[at + 20] & 1) != 0;
    box.score = 0.5f;
    detections.push_back(box);
  }

  // One detection at a time: a record is written exactly when the reference has one.
  for (const Boxf& box : detections) {
    ParkingRecord record = kSentinel;
    ParkingRecord expected{};
    const bool kept = framelens::make_parking_record(box, record);
    require(kept == reference_record(box, expected));
    require(kept ? same(record, expected) : same(record, kSentinel));
  }

  // The whole list through ten pointers into the middle of guarded storage, in reverse order.
  constexpr int kMax = framelens::kParkingRecords;
  ParkingRecord storage[kMax + 2];
  ParkingRecord* records[kMax];
  for (ParkingRecord& r : storage) r = kSentinel;
  for (int j = 0; j < kMax; ++j) records[j] = &storage[kMax - j];
  const int n = framelens::write_parking_records(detections, records);
  require(n >= 0 && n <= kMax);

  int expected_n = 0;
  for (std::size_t i = 0; i < detections.size() && expected_n < kMax; ++i) {
    ParkingRecord expected{};
    if (!reference_record(detections[i], expected)) continue;
    require(expected_n < n);
    require(same(*records[expected_n], expected));
    ++expected_n;
  }
  require(n == expected_n);
  for (int j = n; j < kMax; ++j) require(same(*records[j], kSentinel));
  require(same(storage[0], kSentinel) && same(storage[kMax + 1], kSentinel));
  return 0;
}
