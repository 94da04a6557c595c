// The arithmetic of face capture on arbitrary detector boxes, frame sizes and minimum sizes,
// against a reference written here from the capture rules: the widening in single precision
// with each value truncated toward zero to an unsigned 32-bit integer (a value no such integer
// holds gives no crop), the five width and six height shrink steps, the acceptance test and the
// report margin on unsigned 32-bit values with the minimums taken as unsigned, and the serial that
// wraps after 10,000,000. Boxes come as raw float bits (NaN, infinities, huge values), as values
// near the edges that matter (0, 20, 2^32) or as small pixel values; frame sizes and minimums as
// small numbers or any 32-bit value. The build traps on any float conversion that overflows.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fuzzer/FuzzedDataProvider.h>

#include "face/face_geometry.h"
#include "fuzz_support.h"

namespace {

using framelens::bbox_t;
using framelens::BoxfWithLandmarksType;

using framelens::fuzz::any_float;
using framelens::fuzz::require;

// An edge of a detector box.
float edge(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return any_float(input);
    case 1:  // around the margin of 20 and zero, in quarter pixels
      return input.ConsumeIntegralInRange<int>(-8, 120) / 4.0f;
    case 2: {  // around 2^32, where the widened size stops fitting 32 bits
      const float base = std::nextafter(4294967296.0f, input.ConsumeBool() ? 0.0f : 1e38f);
      return base - static_cast<float>(input.ConsumeIntegralInRange<int>(0, 2048)) * 512.0f;
    }
    default:  // a face in an ordinary frame
      const float whole = static_cast<float>(input.ConsumeIntegralInRange<int>(0, 4000));
      return whole + input.ConsumeIntegral<std::uint8_t>() / 256.0f;
  }
}

unsigned int frame_side(FuzzedDataProvider& input) {
  return input.ConsumeBool() ? input.ConsumeIntegralInRange<unsigned int>(0, 4100)
                             : input.ConsumeIntegral<unsigned int>();
}

int minimum(FuzzedDataProvider& input) {
  return input.ConsumeBool() ? input.ConsumeIntegralInRange<int>(-3, 300)
                             : input.ConsumeIntegral<int>();
}

// The float truncated toward zero when a 32-bit unsigned integer holds the result.
std::optional<std::uint32_t> to_unsigned(float value) {
  const double v = value;  // exact
  if (std::isnan(v) || v < 0.0 || std::trunc(v) > 4294967295.0) return std::nullopt;
  return static_cast<std::uint32_t>(std::trunc(v));
}

struct Crop {
  std::uint32_t x, y, w, h;
};

std::optional<Crop> reference_widen(const framelens::Boxf& b) {
  if (b.x1 >= b.x2 || b.y1 >= b.y2) return std::nullopt;
  if (b.x1 < 0 || b.y1 < 0 || b.x2 < 0 || b.y2 < 0) return std::nullopt;
  const float left = b.x1 >= 20.0f ? b.x1 - 20.0f : 0.0f;
  const float top = b.y1 >= 20.0f ? b.y1 - 20.0f : 0.0f;
  const float width = (b.x2 - b.x1) + 40.0f;
  const float height = (b.y2 - b.y1) + 50.0f;
  const auto x = to_unsigned(left), y = to_unsigned(top);
  const auto w = to_unsigned(width), h = to_unsigned(height);
  if (!x || !y || !w || !h) return std::nullopt;
  return Crop{*x, *y, *w, *h};
}

Crop reference_shrink(Crop c, std::uint32_t W, std::uint32_t H) {
  for (int i = 0; i < 5; ++i) {
    if (static_cast<std::uint32_t>(c.x + c.w) >= W) c.w = static_cast<std::uint32_t>(c.w - 5u);
  }
  for (int i = 0; i < 6; ++i) {
    if (static_cast<std::uint32_t>(c.y + c.h) >= H) c.h = static_cast<std::uint32_t>(c.h - 5u);
  }
  return c;
}

bool reference_accept(const Crop& c, std::uint32_t W, std::uint32_t H, int min_w, int min_h) {
  return c.x <= W && c.y <= H && c.w <= W && c.h <= H && c.w >= static_cast<std::uint32_t>(min_w) &&
         c.h >= static_cast<std::uint32_t>(min_h);
}

bool reference_report(const Crop& c, std::uint32_t W, std::uint32_t H) {
  return c.x < W && c.y < H && static_cast<std::uint32_t>(c.x + c.w) < W - 2u &&
         static_cast<std::uint32_t>(c.y + c.h) < H - 2u;
}

std::int32_t reference_next_serial(std::int32_t serial) {
  return serial >= 10'000'000 ? 0 : serial + 1;
}

bool same(const bbox_t& b, const Crop& c) {
  return b.x == c.x && b.y == c.y && b.width == c.w && b.height == c.h;
}

// Everything but the rectangle stays zero.
bool rest_is_zero(const bbox_t& b) {
  return b.score == 0.0f && b.class_id == 0 && b.track_id == 0 && b.serial == 0 &&
         b.extra[0] == 0.0f && b.extra[1] == 0.0f && b.extra[2] == 0.0f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const unsigned int W = frame_side(input);
  const unsigned int H = frame_side(input);
  const int min_width = minimum(input);
  const int min_height = minimum(input);

  // The serial: one step of the counter from any value, alone and through the atomic.
  const std::int32_t serial =
      input.ConsumeBool() ? input.ConsumeIntegralInRange<std::int32_t>(9'999'990, 10'000'010)
                          : input.ConsumeIntegral<std::int32_t>();
  require(framelens::next_face_serial(serial) == reference_next_serial(serial));
  std::atomic<std::int32_t> counter{serial};
  require(framelens::take_face_serial(counter) == serial);
  require(counter.load() == reference_next_serial(serial));

  while (input.remaining_bytes() > 0) {
    BoxfWithLandmarksType face;
    face.box.x1 = edge(input);
    face.box.y1 = edge(input);
    face.box.x2 = edge(input);
    face.box.y2 = edge(input);
    face.box.valid = input.ConsumeBool();
    face.valid = input.ConsumeIntegral<std::uint8_t>() < 224;

    const std::optional<bbox_t> widened = framelens::widen_face_box(face.box);
    const std::optional<Crop> expected_widened = reference_widen(face.box);
    require(widened.has_value() == expected_widened.has_value());
    if (widened) require(same(*widened, *expected_widened) && rest_is_zero(*widened));

    // Shrinking, acceptance and the report margin on the widened crop, or on any rectangle.
    bbox_t crop;
    if (widened) {
      crop = *widened;
    } else {
      crop.x = input.ConsumeIntegral<unsigned int>();
      crop.y = input.ConsumeIntegral<unsigned int>();
      crop.width = input.ConsumeIntegral<unsigned int>();
      crop.height = input.ConsumeIntegral<unsigned int>();
    }
    const Crop before{crop.x, crop.y, crop.width, crop.height};
    framelens::shrink_to_frame(crop, W, H);
    const Crop shrunk = reference_shrink(before, W, H);
    require(same(crop, shrunk));
    require(crop.x == before.x && crop.y == before.y);
    // A crop 25 (30) or more past the right (bottom) edge still reaches past it, where the sums
    // do not wrap.
    const std::uint64_t right = std::uint64_t{before.x} + before.w;
    const std::uint64_t bottom = std::uint64_t{before.y} + before.h;
    if (right <= 0xffffffffu && right >= std::uint64_t{W} + 25 && before.w >= 25) {
      require(std::uint64_t{crop.x} + crop.width >= W);
    }
    if (bottom <= 0xffffffffu && bottom >= std::uint64_t{H} + 30 && before.h >= 30) {
      require(std::uint64_t{crop.y} + crop.height >= H);
    }

    const bool accepted = framelens::accept_crop(crop, W, H, min_width, min_height);
    require(accepted == reference_accept(shrunk, W, H, min_width, min_height));
    // A negative minimum, taken as unsigned, is 2^31 or more: no crop of a frame narrower than
    // that passes.
    if (accepted && min_width < 0) require(crop.width >= 0x80000000u && W >= 0x80000000u);
    if (accepted && min_height < 0) require(crop.height >= 0x80000000u && H >= 0x80000000u);
    const bool reported = framelens::within_report_margin(crop, W, H);
    require(reported == reference_report(shrunk, W, H));

    // The steps in order for one detector record.
    const std::optional<bbox_t> whole =
        framelens::accepted_face_crop(face, W, H, min_width, min_height);
    const bool expect_whole = face.valid && expected_widened.has_value() && accepted;
    require(whole.has_value() == expect_whole);
    if (whole) {
      require(same(*whole, shrunk) && rest_is_zero(*whole));
      // An accepted crop of a frame that a cv::Mat can have (sides below 2^31), once reported,
      // lies inside the frame with the margin to spare.
      if (reported && W <= 0x7fffffffu && H <= 0x7fffffffu) {
        require(std::uint64_t{whole->x} + whole->width + 2 < W);
        require(std::uint64_t{whole->y} + whole->height + 2 < H);
      }
    }
  }
  return 0;
}
