#include "components/darknet/darknet_input.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/parallel.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define FRAMELENS_INPUT_AVX512 1
#include <immintrin.h>
#if !defined(__clang__)
// GCC 12 takes the undefined pass-through operand inside its AVX-512 intrinsics for an
// uninitialised value once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

namespace framelens {

namespace {

// cv::resize splits its work into stripes of 64k output pixels, so a 320x320 network input is
// resized by one or two threads. When shrinking, the output rows can instead be cut into bands
// whose first rows map onto whole source rows (multiples of unit = height / gcd(rows, height)
// output rows), each band resized on its own from its own source rows, in parallel. The bands
// come out exactly as one call would make them when unit is a power of two up to 1024: then
// every source position and interpolation weight is a short binary fraction, computed without
// rounding whichever band it is computed in (1280x720 or 1920x1080 to 320x320 are such cases;
// in others one call does it all).
struct ShrinkUnits {
  int units = 1;     // whole units of output rows
  int unit_out = 1;  // output rows per unit
  int unit_in = 1;   // source rows per unit
  bool exact = false;

  ShrinkUnits(const cv::Mat& frame, cv::Size size)
      : units(std::gcd(frame.rows, size.height)),
        unit_out(size.height / units),
        unit_in(frame.rows / units),
        exact(frame.rows >= size.height && unit_out <= 1024 && (unit_out & (unit_out - 1)) == 0) {}
};

// Band `band` of `bands` of the shrink resized from its own source rows, then `then(first,
// last)` called on its output rows while they are still in the thread's cache.
template <typename Then>
void shrink_band(const cv::Mat& frame, const ShrinkUnits& u, int band, int bands, cv::Mat& out,
                 const Then& then) {
  const int first = band * u.units / bands;
  const int last = (band + 1) * u.units / bands;
  const cv::Mat in = frame.rowRange(first * u.unit_in, last * u.unit_in);
  cv::Mat part = out.rowRange(first * u.unit_out, last * u.unit_out);
  cv::resize(in, part, part.size(), 0, 0, cv::INTER_LINEAR);
  then(first * u.unit_out, last * u.unit_out);
}

// The shrink on OpenCV's threads. `then(first, last)` is called on output rows [first, last)
// once they are made: within each band, on the band's thread, or once for all rows after the
// one call.
template <typename Then>
void shrink_in_bands(const cv::Mat& frame, cv::Size size, cv::Mat& out, const Then& then) {
  out.create(size, frame.type());
  const ShrinkUnits u(frame, size);
  const int threads = std::max(1, cv::getNumThreads());
  const int bands = u.exact ? std::min({u.units, threads, std::max(1, size.height / 16)}) : 1;
  if (bands <= 1) {
    cv::resize(frame, out, size, 0, 0, cv::INTER_LINEAR);
    then(0, size.height);
    return;
  }
  parallel_for(cv::Range(0, bands), [&](const cv::Range& range) {
    for (int band = range.start; band < range.end; ++band) {
      shrink_band(frame, u, band, bands, out, then);
    }
  });
}

// cv::resize runs a call of fewer output pixels than this on its calling thread (its stripes are
// 64k output pixels, rounded to the nearest count).
constexpr int kResizeOnCallerPixels = 1 << 16;

// How many bands the shrink takes on `threads` threads of another pool: at least one per thread,
// and enough that no band's resize reaches OpenCV's threads. 0 when the shrink cannot be banded
// that way (not exact, or a single unit too large).
int bands_on_pool(const ShrinkUnits& u, cv::Size size, std::size_t threads) {
  if (!u.exact) return 0;
  const int unit_pixels = u.unit_out * size.width;
  const int most_units = (kResizeOnCallerPixels - 1) / unit_pixels;
  if (most_units < 1) return 0;
  const int needed = (u.units + most_units - 1) / most_units;
  return std::min(u.units, std::max(needed, static_cast<int>(threads)));
}

// One row of BGR bytes as RGB floats divided by 255, channels last. A float division by 255
// rounds each of the 256 byte values to the float the table holds (v / 255.0 in double, then
// rounded), so both give the same floats.
void bgr_row_to_rgb_floats(const unsigned char* in, int width, const float* unit, float* out) {
  for (int x = 0; x < width; ++x, in += 3, out += 3) {
    out[0] = unit[in[2]];
    out[1] = unit[in[1]];
    out[2] = unit[in[0]];
  }
}

#if defined(FRAMELENS_INPUT_AVX512)
// Sixteen pixels at a time: 48 bytes to 48 floats, then each output float takes the input one
// of its pixel's mirrored channel (index k + 2 - 2 (k mod 3)), gathered from two registers.
__attribute__((target("avx512f"))) void bgr_row_to_rgb_floats_avx512(const unsigned char* in,
                                                                     int width, const float* unit,
                                                                     float* out) {
  alignas(64) int mirrored[48];
  for (int k = 0; k < 48; ++k) mirrored[k] = k + 2 - 2 * (k % 3);
  const __m512i from_01 = _mm512_load_si512(mirrored);                        // 0..17
  const __m512i low_of_1 = _mm512_load_si512(mirrored + 16);                  // 15..33
  const __m512i from_12 = _mm512_sub_epi32(low_of_1, _mm512_set1_epi32(16));  // in f1, f2
  const __m512i from_12_high =                                                // 30..47
      _mm512_sub_epi32(_mm512_load_si512(mirrored + 32), _mm512_set1_epi32(16));
  const __mmask16 in_f0 = _mm512_cmp_epi32_mask(low_of_1, _mm512_set1_epi32(16), _MM_CMPINT_LT);
  const __m512 scale = _mm512_set1_ps(255.0f);
  int x = 0;
  for (; x + 16 <= width; x += 16, in += 48, out += 48) {
    const __m128i* bytes = reinterpret_cast<const __m128i*>(in);
    const __m512 f0 =
        _mm512_div_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(bytes))), scale);
    const __m512 f1 =
        _mm512_div_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(bytes + 1))), scale);
    const __m512 f2 =
        _mm512_div_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(bytes + 2))), scale);
    _mm512_storeu_ps(out, _mm512_permutex2var_ps(f0, from_01, f1));
    _mm512_storeu_ps(out + 16, _mm512_mask_blend_ps(in_f0, _mm512_permutex2var_ps(f1, from_12, f2),
                                                    _mm512_permutex2var_ps(f0, low_of_1, f1)));
    _mm512_storeu_ps(out + 32, _mm512_permutex2var_ps(f1, from_12_high, f2));
  }
  bgr_row_to_rgb_floats(in, width - x, unit, out);
}

bool input_avx512_available() {
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
}
#endif

}  // namespace

DarknetInput::DarknetInput(cv::Size net_size) : net_size_(net_size) {
  if (net_size.width <= 0 || net_size.height <= 0) {
    throw std::invalid_argument("network input size must be positive");
  }
  for (int v = 0; v < 256; ++v) unit_[static_cast<std::size_t>(v)] = static_cast<float>(v / 255.0);
}

const cv::Mat& DarknetInput::resized(const cv::Mat& frame) {
  if (frame.size() == net_size_) return frame;
  shrink_in_bands(frame, net_size_, resized_, [](int, int) {});
  return resized_;
}

const cv::Mat& DarknetInput::prepare(const cv::Mat& frame) {
  const cv::Mat* source = &resized(frame);
  const int width = net_size_.width;
  const int height = net_size_.height;
  // Made at the first call (a no-op after it): an instance on the channels-last engine has none.
  const int shape[] = {1, 3, height, width};
  blob_.create(4, shape, CV_32F);
  const int channels = source->channels();
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  float* const red = blob_.ptr<float>();
  float* const green = red + plane;
  float* const blue = green + plane;
  const float* const unit = unit_.data();
  const cv::Mat& src = *source;

  parallel_for(
      cv::Range(0, height),
      [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
          const unsigned char* in = src.ptr<unsigned char>(y);
          const std::size_t offset = static_cast<std::size_t>(y) * width;
          float* r = red + offset;
          float* g = green + offset;
          float* b = blue + offset;
          if (channels == 1) {
            for (int x = 0; x < width; ++x) r[x] = g[x] = b[x] = unit[in[x]];
          } else {
            for (int x = 0; x < width; ++x, in += channels) {
              b[x] = unit[in[0]];
              g[x] = unit[in[1]];
              r[x] = unit[in[2]];
            }
          }
        }
      },
      // A few stripes: enough to spread a 608-row blob over the pool, few enough that the
      // scheduling costs nothing next to the copying.
      std::max(1.0, height / 64.0));
  return blob_;
}

namespace {

// Rows [first, last) of `src` (the network's size) as RGB floats divided by 255, channels last,
// into the same rows of `out`.
void rows_to_channels_last(const cv::Mat& src, int first, int last, const float* unit, float* out) {
  const int width = src.cols;
  const int channels = src.channels();
  for (int y = first; y < last; ++y) {
    const unsigned char* in = src.ptr<unsigned char>(y);
    float* pixel = out + static_cast<std::size_t>(y) * width * 3;
    if (channels == 1) {
      for (int x = 0; x < width; ++x, pixel += 3) pixel[0] = pixel[1] = pixel[2] = unit[in[x]];
    } else if (channels == 3) {
#if defined(FRAMELENS_INPUT_AVX512)
      if (input_avx512_available()) {
        bgr_row_to_rgb_floats_avx512(in, width, unit, pixel);
        continue;
      }
#endif
      bgr_row_to_rgb_floats(in, width, unit, pixel);
    } else {
      for (int x = 0; x < width; ++x, in += channels, pixel += 3) {
        pixel[0] = unit[in[2]];
        pixel[1] = unit[in[1]];
        pixel[2] = unit[in[0]];
      }
    }
  }
}

}  // namespace

void DarknetInput::prepare_channels_last(const cv::Mat& frame, float* out) {
  const float* const unit = unit_.data();
  const auto convert = [&](const cv::Mat& src, int first, int last) {
    rows_to_channels_last(src, first, last, unit, out);
  };
  // Rows converted over the pool, a few stripes: enough to spread a 608-row input, few enough
  // that the scheduling costs nothing next to the copying.
  const auto convert_all = [&](const cv::Mat& src) {
    parallel_for(
        cv::Range(0, net_size_.height),
        [&](const cv::Range& rows) { convert(src, rows.start, rows.end); },
        std::max(1.0, net_size_.height / 64.0));
  };
  if (frame.size() == net_size_) {
    convert_all(frame);
    return;
  }
  // Shrunk in bands, each band's rows become floats on the band's own thread straight after
  // its resize: one start of the pool instead of two, and the bytes read back from the cache.
  shrink_in_bands(frame, net_size_, resized_, [&](int first, int last) {
    if (first == 0 && last == net_size_.height) {
      convert_all(resized_);  // after the one call, on the calling thread
    } else {
      convert(resized_, first, last);
    }
  });
}

void DarknetInput::prepare_channels_last(const cv::Mat& frame, float* out, const Split& split) {
  const float* const unit = unit_.data();
  const int height = net_size_.height;
  const int threads = static_cast<int>(std::max<std::size_t>(1, split.threads));
  // The rows of `src` in one stripe per thread.
  const auto convert_all = [&](const cv::Mat& src) {
    const int stripes = std::min(height, threads);
    split.run(stripes, [&](int stripe) {
      rows_to_channels_last(src, stripe * height / stripes, (stripe + 1) * height / stripes, unit,
                            out);
    });
  };
  if (frame.size() == net_size_) {
    convert_all(frame);
    return;
  }
  resized_.create(net_size_, frame.type());
  const ShrinkUnits u(frame, net_size_);
  const int bands = bands_on_pool(u, net_size_, split.threads);
  if (bands == 0) {
    cv::resize(frame, resized_, net_size_, 0, 0, cv::INTER_LINEAR);
    convert_all(resized_);
    return;
  }
  split.run(bands, [&](int band) {
    shrink_band(frame, u, band, bands, resized_, [&](int first, int last) {
      rows_to_channels_last(resized_, first, last, unit, out);
    });
  });
}

}  // namespace framelens
