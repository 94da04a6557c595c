// Rows of 8-bit pixels as the engine's input: channels-last R, G, B floats, each byte value
// mapped to its float by a 256-entry table. A vector kernel converts sixteen BGR pixels at a
// time by arithmetic instead, used only where it gives every entry of the table bit for bit.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_RGB_INPUT_ROWS_H
#define FRAMELENS_COMPONENTS_XNNPACK_RGB_INPUT_ROWS_H

#include <array>
#include <cstddef>

#include <opencv2/core/mat.hpp>

namespace framelens {
namespace nhwc {

// A byte's float as arithmetic in float: byte * scale + offset (one fused rounding), or
// byte / divisor when divisor is not 0. `exact` only when the vector kernel gives each of the
// table's 256 entries bit for bit (see with_exactness; false where the CPU has no AVX-512).
struct ByteAffine {
  float scale = 1.0f;
  float offset = 0.0f;
  float divisor = 0.0f;
  bool exact = false;
};

// `arithmetic` with `exact` set by trying the vector kernel on every byte value against `table`.
ByteAffine with_exactness(ByteAffine arithmetic, const std::array<float, 256>& table);

// Writes the pixels of `image` (8-bit grey, BGR or BGRA; alpha ignored) through `table` as
// channels-last R, G, B floats: row y of the image to out + y * out_row_floats, three floats a
// pixel. Grey gives three equal values. BGR rows go through the vector kernel when `arithmetic`
// is exact; the floats are the same either way.
void bytes_to_rgb_floats(const cv::Mat& image, const std::array<float, 256>& table, float* out,
                         std::size_t out_row_floats, const ByteAffine& arithmetic = {});

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_RGB_INPUT_ROWS_H
