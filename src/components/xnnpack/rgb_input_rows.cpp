/*
 * Turns rows of 8-bit pixels into interleaved R, G, B floats, through a 256-entry table or by an
 * AVX-512 kernel that computes the values sixteen pixels at a time. with_exactness first tries the
 * kernel's constants against the table, and bytes_to_rgb_floats uses the kernel for a
 * three-channel row only when they are marked exact. The kernel leaves its last pixels to the
 * table loop, so the table passed must be the one the constants were tried on, or a row's end
 * would not match its start.
 */
#include "components/xnnpack/rgb_input_rows.h"

#include <cstring>

#include "components/xnnpack/simd_dispatch.h"

#include "components/xnnpack/x86_intrinsics.h"

namespace framelens {
namespace nhwc {
namespace {

// Reads the channels in reverse, so in[2] is written first; stepping by channels passes over a
// fourth byte without reading it.
void bgr_row_through_table(const unsigned char* in, int width, int channels, const float* t,
                           float* pixel) {
  for (int x = 0; x < width; ++x, in += channels, pixel += 3) {
    pixel[0] = t[in[2]];
    pixel[1] = t[in[1]];
    pixel[2] = t[in[0]];
  }
}

#if defined(FRAMELENS_X86_INTRINSICS)
// Sixteen bytes to sixteen floats by the arithmetic.
template <bool kDivide>
__attribute__((target("avx512f"))) inline __m512 byte_values(const void* bytes, __m512 scale,
                                                             __m512 offset) {
  const __m512 f =
      _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(static_cast<const __m128i*>(bytes))));
  // When dividing, scale holds the divisor and offset is unused. Multiplying by a reciprocal
  // instead could round differently.
  return kDivide ? _mm512_div_ps(f, scale) : _mm512_fmadd_ps(f, scale, offset);
}

// Sixteen BGR pixels at a time: 48 bytes to 48 floats, then each output float takes the input
// one of its pixel's mirrored channel (index k + 2 - 2 (k mod 3)), gathered from two registers.
// The pixels left over go through the table.
template <bool kDivide>
__attribute__((target("avx512f"))) void bgr_row_avx512(const unsigned char* in, int width,
                                                       const ByteAffine& arithmetic,
                                                       const float* table, float* out) {
  // The aligned loads below need the 64-byte alignment.
  alignas(64) int mirrored[48];
  for (int k = 0; k < 48; ++k) mirrored[k] = k + 2 - 2 * (k % 3);
  // Permute indices 0 to 15 pick from the first register and 16 to 31 from the second: output 15
  // takes input 17, which is lane 1 of f1.
  const __m512i from_01 = _mm512_load_si512(mirrored);                        // 0..17
  const __m512i low_of_1 = _mm512_load_si512(mirrored + 16);                  // 15..33
  const __m512i from_12 = _mm512_sub_epi32(low_of_1, _mm512_set1_epi32(16));  // in f1, f2
  const __m512i from_12_high =                                                // 30..47
      _mm512_sub_epi32(_mm512_load_si512(mirrored + 32), _mm512_set1_epi32(16));
  // Outputs 16 to 31 need inputs from all three registers. Output 17 takes input 15, the only one
  // of them in f0; its index in from_12 is -1, a meaningless pick that the blend replaces.
  const __mmask16 in_f0 = _mm512_cmp_epi32_mask(low_of_1, _mm512_set1_epi32(16), _MM_CMPINT_LT);
  const __m512 scale = _mm512_set1_ps(kDivide ? arithmetic.divisor : arithmetic.scale);
  const __m512 offset = _mm512_set1_ps(arithmetic.offset);
  int x = 0;
  for (; x + 16 <= width; x += 16, in += 48, out += 48) {
    const __m512 f0 = byte_values<kDivide>(in, scale, offset);
    const __m512 f1 = byte_values<kDivide>(in + 16, scale, offset);
    const __m512 f2 = byte_values<kDivide>(in + 32, scale, offset);
    _mm512_storeu_ps(out, _mm512_permutex2var_ps(f0, from_01, f1));
    _mm512_storeu_ps(out + 16, _mm512_mask_blend_ps(in_f0, _mm512_permutex2var_ps(f1, from_12, f2),
                                                    _mm512_permutex2var_ps(f0, low_of_1, f1)));
    _mm512_storeu_ps(out + 32, _mm512_permutex2var_ps(f1, from_12_high, f2));
  }
  // Both pointers have moved past the whole groups: a width of 100 leaves 4 pixels here.
  bgr_row_through_table(in, width - x, 3, table, out);
}

void bgr_row_vector(const unsigned char* in, int width, const ByteAffine& arithmetic,
                    const float* table, float* out) {
  if (arithmetic.divisor != 0.0f) {
    bgr_row_avx512<true>(in, width, arithmetic, table, out);
  } else {
    bgr_row_avx512<false>(in, width, arithmetic, table, out);
  }
}
#endif

}  // namespace

ByteAffine with_exactness(ByteAffine arithmetic, const std::array<float, 256>& table) {
  // Cleared first, so that an early return never passes on the caller's value.
  arithmetic.exact = false;
#if defined(FRAMELENS_X86_INTRINSICS)
  // Must come before the trial, since AVX-512 instructions fault on a CPU without them.
  if (cpu_simd_level() < SimdLevel::kAvx512) return arithmetic;
  // 96 pixels, all in whole groups of sixteen, whose bytes run through every value; each float
  // the kernel writes is then compared with the table's float of its byte.
  constexpr int kPixels = 96;
  unsigned char bytes[kPixels * 3];
  for (int i = 0; i < kPixels * 3; ++i) bytes[i] = static_cast<unsigned char>(i % 256);
  float out[kPixels * 3];
  bgr_row_vector(bytes, kPixels, arithmetic, table.data(), out);
  for (int p = 0; p < kPixels; ++p) {
    for (int c = 0; c < 3; ++c) {
      const float want = table[bytes[p * 3 + 2 - c]];
      // Compares bits, so 0.0 and -0.0 count as different.
      if (std::memcmp(&out[p * 3 + c], &want, sizeof want) != 0) return arithmetic;
    }
  }
  arithmetic.exact = true;
#else
  (void)table;
#endif
  return arithmetic;
}

void bytes_to_rgb_floats(const cv::Mat& image, const std::array<float, 256>& table, float* out,
                         std::size_t out_row_floats, const ByteAffine& arithmetic) {
  const int channels = image.channels();
  const int width = image.cols;
  const float* const t = table.data();
  for (int y = 0; y < image.rows; ++y) {
    const unsigned char* in = image.ptr<unsigned char>(y);
    float* pixel = out + static_cast<std::size_t>(y) * out_row_floats;
    if (channels == 1) {
      for (int x = 0; x < width; ++x, pixel += 3) pixel[0] = pixel[1] = pixel[2] = t[in[x]];
      continue;
    }
#if defined(FRAMELENS_X86_INTRINSICS)
    // A four-channel row cannot use the kernel, which steps three bytes a pixel.
    if (channels == 3 && arithmetic.exact) {
      bgr_row_vector(in, width, arithmetic, t, pixel);
      continue;
    }
#else
    (void)arithmetic;
#endif
    bgr_row_through_table(in, width, channels, t, pixel);
  }
}

}  // namespace nhwc
}  // namespace framelens
