#include "components/runtime/linear_resize_8u.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "components/xnnpack/x86_intrinsics.h"

namespace framelens {

namespace {

constexpr int kWeightOne = 2048;  // OpenCV's 11-bit weights
constexpr int kGroupBytes = 16;   // output bytes a vector group makes
// A frame usually comes from memory, not from the caches: each output row asks for the source
// rows of the row this many ahead, so that they arrive while the rows before it are made (a
// 1280x720 frame into 320x320 on one thread, cold, interleaved: 0.24-0.27 ms instead of
// 0.34-0.41; 1920x1080 into 608x608: 0.65-0.72 instead of 0.98).
constexpr int kPrefetchRows = 3;
constexpr int kWindowBytes = 128;  // source bytes a group may read: two registers of 64

// OpenCV rounds a weight to the nearest integer, ties to even, and saturates it.
std::int16_t weight_of(float w) {
  const long r = std::lrint(w);
  return static_cast<std::int16_t>(std::clamp<long>(r, -32768, 32767));
}

// Source index and the fraction of the next one for output index i at scale `scale`.
void position(int i, double scale, int& index, float& fraction) {
  fraction = static_cast<float>((i + 0.5) * scale - 0.5);
  index = static_cast<int>(std::floor(fraction));
  fraction -= static_cast<float>(index);
}

bool cpu_runs_vector_path() {
#if defined(FRAMELENS_X86_INTRINSICS)
  static const bool available =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
  return available;
#else
  return false;
#endif
}

}  // namespace

LinearResize8u::LinearResize8u(cv::Size from, cv::Size to, int channels, bool allow_vector)
    : from_(from), to_(to), channels_(channels) {
  if (from.width <= 0 || from.height <= 0 || to.width <= 0 || to.height <= 0) {
    throw std::invalid_argument("linear resize: empty size");
  }
  if (channels < 1 || channels > 4) throw std::invalid_argument("linear resize: 1-4 channels");
  const int cn = channels;
  width_ = to.width * cn;
  x0_.resize(static_cast<std::size_t>(width_));
  x1_.resize(static_cast<std::size_t>(width_));
  alpha_.resize(static_cast<std::size_t>(width_) * 2);
  const double scale_x = 1.0 / (static_cast<double>(to.width) / from.width);
  for (int dx = 0; dx < to.width; ++dx) {
    int sx;
    float fx;
    position(dx, scale_x, sx, fx);
    if (sx < 0) fx = 0.0f, sx = 0;
    // At the right edge the one source pixel is taken whole.
    const bool edge = sx >= from.width - 1;
    if (edge) fx = 0.0f, sx = from.width - 1;
    const std::int16_t a0 = weight_of((1.0f - fx) * kWeightOne);
    const std::int16_t a1 = weight_of(fx * kWeightOne);
    for (int k = 0; k < cn; ++k) {
      const std::size_t x = static_cast<std::size_t>(dx * cn + k);
      x0_[x] = sx * cn + k;
      x1_[x] = edge ? x0_[x] : x0_[x] + cn;
      alpha_[2 * x] = edge ? static_cast<std::int16_t>(kWeightOne) : a0;
      alpha_[2 * x + 1] = edge ? std::int16_t{0} : a1;
    }
  }
  y0_.resize(static_cast<std::size_t>(to.height));
  y1_.resize(static_cast<std::size_t>(to.height));
  beta_.resize(static_cast<std::size_t>(to.height) * 2);
  const double scale_y = 1.0 / (static_cast<double>(to.height) / from.height);
  for (int dy = 0; dy < to.height; ++dy) {
    int sy;
    float fy;
    position(dy, scale_y, sy, fy);
    const std::size_t y = static_cast<std::size_t>(dy);
    // Rows outside the image are clamped to its edge; the weights stay as computed.
    y0_[y] = std::clamp(sy, 0, from.height - 1);
    y1_[y] = std::clamp(sy + 1, 0, from.height - 1);
    beta_[2 * y] = weight_of((1.0f - fy) * kWeightOne);
    beta_[2 * y + 1] = weight_of(fy * kWeightOne);
  }

  if (!allow_vector || !cpu_runs_vector_path()) return;
  // One 128-byte window a group where every group's bytes fit one; else a window for each half
  // of a group (a shrink past about 7x), each half's pairs permuted into its half of the lanes.
  windows_ = plan_windows(1) ? 1 : plan_windows(2) ? 2 : 0;
  vectorized_ = windows_ != 0;
}

bool LinearResize8u::plan_windows(int windows) {
  const int row_bytes = from_.width * channels_;
  const int count = (width_ + kGroupBytes - 1) / kGroupBytes;
  const int part = kGroupBytes / windows;  // output bytes a window serves
  const std::size_t slots = static_cast<std::size_t>(count) * static_cast<std::size_t>(windows);
  bases_.assign(slots, 0);
  loads_.assign(slots * 2, 0);
  permutes_.assign(static_cast<std::size_t>(count) * 64, 0);
  weights_.assign(static_cast<std::size_t>(count) * 32, 0);
  for (int g = 0; g < count; ++g) {
    for (int w = 0; w < windows; ++w) {
      const int first = g * kGroupBytes + w * part;
      const int last = std::min(width_, first + part);
      if (first >= last) continue;
      int low = x0_[static_cast<std::size_t>(first)], high = low;
      for (int x = first; x < last; ++x) {
        const std::size_t i = static_cast<std::size_t>(x);
        low = std::min({low, x0_[i], x1_[i]});
        high = std::max({high, x0_[i], x1_[i]});
      }
      if (high - low >= kWindowBytes) {
        bases_.clear();
        loads_.clear();
        permutes_.clear();
        weights_.clear();
        return false;
      }
      const std::size_t slot = static_cast<std::size_t>(g * windows + w);
      bases_[slot] = low;
      // Bytes past the row are never loaded: the last rows of an image end its memory.
      const int available = row_bytes - low;
      loads_[2 * slot] = available >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << available) - 1;
      loads_[2 * slot + 1] = available >= 128 ? ~std::uint64_t{0}
                             : available > 64 ? (std::uint64_t{1} << (available - 64)) - 1
                                              : 0;
      for (int x = first; x < last; ++x) {
        const std::size_t i = static_cast<std::size_t>(x - g * kGroupBytes);
        const std::size_t at = static_cast<std::size_t>(g);
        const std::size_t xi = static_cast<std::size_t>(x);
        permutes_[at * 64 + 4 * i] = static_cast<std::uint8_t>(x0_[xi] - low);
        permutes_[at * 64 + 4 * i + 2] = static_cast<std::uint8_t>(x1_[xi] - low);
        weights_[at * 32 + 2 * i] = alpha_[2 * xi];
        weights_[at * 32 + 2 * i + 1] = alpha_[2 * xi + 1];
      }
    }
  }
  return true;
}

void LinearResize8u::row_portable(const unsigned char* r0, const unsigned char* r1, int b0, int b1,
                                  unsigned char* out) const {
  for (int x = 0; x < width_; ++x) {
    const std::size_t i = static_cast<std::size_t>(x);
    const int s0 = r0[x0_[i]] * alpha_[2 * i] + r0[x1_[i]] * alpha_[2 * i + 1];
    const int s1 = r1[x0_[i]] * alpha_[2 * i] + r1[x1_[i]] * alpha_[2 * i + 1];
    const int v = (((s0 >> 4) * b0 >> 16) + ((s1 >> 4) * b1 >> 16) + 2) >> 2;
    out[x] = static_cast<unsigned char>(std::clamp(v, 0, 255));
  }
}

#if defined(FRAMELENS_X86_INTRINSICS)
namespace {

#define FRAMELENS_RESIZE_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))

// The two source pixels of each output byte of a group side by side in 16-bit lanes: from one
// window of 128 bytes at `base`, into the lanes of `lanes` (even bytes; the odd ones zero).
FRAMELENS_RESIZE_TARGET inline __m512i window_pairs(const unsigned char* row, int base,
                                                    const std::uint64_t* load, __m512i permute,
                                                    std::uint64_t lanes) {
  const __m512i low = _mm512_maskz_loadu_epi8(load[0], row + base);
  const __m512i high = _mm512_maskz_loadu_epi8(load[1], row + base + 64);
  return _mm512_maskz_permutex2var_epi8(lanes, low, permute, high);
}

// The 16 row sums of group g: its pairs multiplied with their weights and added pairwise.
template <int kWindows>
FRAMELENS_RESIZE_TARGET inline __m512i group_sums(const unsigned char* row, int g, const int* bases,
                                                  const std::uint64_t* loads, __m512i permute,
                                                  __m512i weights) {
  const int slot = g * kWindows;
  __m512i pairs;
  if (kWindows == 1) {
    pairs = window_pairs(row, bases[slot], loads + 2 * slot, permute, 0x5555555555555555ull);
  } else {
    pairs = _mm512_or_si512(
        window_pairs(row, bases[slot], loads + 2 * slot, permute, 0x0000000055555555ull),
        window_pairs(row, bases[slot + 1], loads + 2 * slot + 2, permute, 0x5555555500000000ull));
  }
  return _mm512_madd_epi16(pairs, weights);
}

template <int kWindows>
FRAMELENS_RESIZE_TARGET void rows_avx512(const unsigned char* r0, const unsigned char* r1, int b0,
                                         int b1, unsigned char* out, int width, const int* bases,
                                         const std::uint64_t* loads, const std::uint8_t* permutes,
                                         const std::int16_t* weights) {
  const __m512i beta0 = _mm512_set1_epi32(b0);
  const __m512i beta1 = _mm512_set1_epi32(b1);
  const __m512i two = _mm512_set1_epi32(2);
  const int count = (width + kGroupBytes - 1) / kGroupBytes;
  for (int g = 0; g < count; ++g) {
    const __m512i permute = _mm512_loadu_si512(permutes + 64 * g);
    const __m512i w = _mm512_loadu_si512(weights + 32 * g);
    const __m512i s0 = group_sums<kWindows>(r0, g, bases, loads, permute, w);
    const __m512i s1 = group_sums<kWindows>(r1, g, bases, loads, permute, w);
    const __m512i t0 = _mm512_srai_epi32(_mm512_mullo_epi32(_mm512_srai_epi32(s0, 4), beta0), 16);
    const __m512i t1 = _mm512_srai_epi32(_mm512_mullo_epi32(_mm512_srai_epi32(s1, 4), beta1), 16);
    const __m512i v = _mm512_srai_epi32(_mm512_add_epi32(_mm512_add_epi32(t0, t1), two), 2);
    // The values are never negative: an unsigned saturation keeps them in bytes.
    const __m128i bytes = _mm512_cvtusepi32_epi8(v);
    const int left = width - g * kGroupBytes;
    if (left >= kGroupBytes) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + g * kGroupBytes), bytes);
    } else {
      _mm_mask_storeu_epi8(out + g * kGroupBytes, static_cast<__mmask16>((1u << left) - 1), bytes);
    }
  }
}

#undef FRAMELENS_RESIZE_TARGET

}  // namespace
#endif

void LinearResize8u::row_vector(const unsigned char* r0, const unsigned char* r1, int b0, int b1,
                                unsigned char* out) const {
#if defined(FRAMELENS_X86_INTRINSICS)
  if (windows_ == 1) {
    rows_avx512<1>(r0, r1, b0, b1, out, width_, bases_.data(), loads_.data(), permutes_.data(),
                   weights_.data());
  } else {
    rows_avx512<2>(r0, r1, b0, b1, out, width_, bases_.data(), loads_.data(), permutes_.data(),
                   weights_.data());
  }
#else
  row_portable(r0, r1, b0, b1, out);
#endif
}

void LinearResize8u::prefetch(const cv::Mat& from, int dy) const {
#if defined(__GNUC__) || defined(__clang__)
  const std::size_t y = static_cast<std::size_t>(dy);
  const std::size_t bytes = static_cast<std::size_t>(from_.width) * channels_;
  const unsigned char* r0 = from.ptr<unsigned char>(y0_[y]);
  const unsigned char* r1 = from.ptr<unsigned char>(y1_[y]);
  for (std::size_t at = 0; at < bytes; at += 64) {
    __builtin_prefetch(r0 + at);
    __builtin_prefetch(r1 + at);
  }
#else
  (void)from;
  (void)dy;
#endif
}

void LinearResize8u::rows(const cv::Mat& from, cv::Mat& to, int first, int last) const {
  if (from.size() != from_ || to.size() != to_ || from.depth() != CV_8U || to.depth() != CV_8U ||
      from.channels() != channels_ || to.channels() != channels_) {
    throw std::invalid_argument("linear resize: image of another size or type");
  }
  first = std::max(first, 0);
  last = std::min(last, to_.height);
  for (int dy = first; dy < std::min(last, first + kPrefetchRows); ++dy) prefetch(from, dy);
  for (int dy = first; dy < last; ++dy) {
    if (dy + kPrefetchRows < last) prefetch(from, dy + kPrefetchRows);
    const std::size_t y = static_cast<std::size_t>(dy);
    const unsigned char* r0 = from.ptr<unsigned char>(y0_[y]);
    const unsigned char* r1 = from.ptr<unsigned char>(y1_[y]);
    unsigned char* out = to.ptr<unsigned char>(dy);
    if (vectorized_) {
      row_vector(r0, r1, beta_[2 * y], beta_[2 * y + 1], out);
    } else {
      row_portable(r0, r1, beta_[2 * y], beta_[2 * y + 1], out);
    }
  }
}

}  // namespace framelens
