// OpenCV's 8-bit INTER_LINEAR resize with its arithmetic reproduced, so that any rows of the
// output can be made on their own, on any thread, and come out as the one cv::resize call makes
// them.
//
// cv::resize computes, for each output column and row, a source position in float and two
// 11-bit weights rounded from it; a row pass sums two source pixels times the column weights
// into 32 bits, and a column pass mixes two such sums as
// (((s0 >> 4) * b0 >> 16) + ((s1 >> 4) * b1 >> 16) + 2) >> 2, in its vector part and its
// scalar tail alike. The same integers are computed here from the whole geometry, whatever rows
// are asked for. Whether cv::resize took that path for a geometry (it resizes some scales as
// areas, and a build may hand resizing to another library) is for the caller to check once,
// byte for byte (resize_bands.h does).
#ifndef FRAMELENS_COMPONENTS_RUNTIME_LINEAR_RESIZE_8U_H
#define FRAMELENS_COMPONENTS_RUNTIME_LINEAR_RESIZE_8U_H

#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace framelens {

class LinearResize8u {
 public:
  // Resizing images of `from` pixels of `channels` bytes to `to`. Throws std::invalid_argument
  // for an empty size or a channel count outside 1-4.
  LinearResize8u(cv::Size from, cv::Size to, int channels, bool allow_vector = true);

  // Whether rows run on the vector path (AVX-512 with byte permutes, when the CPU has it and
  // every group of 16 output bytes, or each half of it, reads within 128 source bytes: a
  // shrink of up to about 15 times); else on the portable loop, which is slower than
  // cv::resize's own.
  bool vectorized() const { return vectorized_; }

  // Output rows [first, last) of `to` (of the output size and type) from `from` (of the source
  // size and type).
  void rows(const cv::Mat& from, cv::Mat& to, int first, int last) const;

 private:
  // The vector path's groups with `windows` (1 or 2) windows each; false when a window would
  // span more than its 128 bytes.
  bool plan_windows(int windows);
  // Asks for the source rows of output row `dy` to be brought into the caches.
  void prefetch(const cv::Mat& from, int dy) const;
  void row_portable(const unsigned char* r0, const unsigned char* r1, int b0, int b1,
                    unsigned char* out) const;
  void row_vector(const unsigned char* r0, const unsigned char* r1, int b0, int b1,
                  unsigned char* out) const;

  cv::Size from_, to_;
  int channels_ = 1;
  int width_ = 0;                    // output bytes a row
  std::vector<int> x0_, x1_;         // source bytes of each output byte
  std::vector<std::int16_t> alpha_;  // their weights, two an output byte
  std::vector<int> y0_, y1_;         // source rows of each output row
  std::vector<std::int16_t> beta_;   // their weights, two an output row
  // The vector path's groups of 16 output bytes, in one or two windows each: where each
  // window's 128 source bytes start, which of them it may read (the rest lie past the row), the
  // byte permute that places the two pixels of each output byte in 16-bit lanes, and the
  // weights in the same lanes.
  int windows_ = 0;
  std::vector<int> bases_;              // one a window
  std::vector<std::uint64_t> loads_;    // two masks a window: its first and second 64 bytes
  std::vector<std::uint8_t> permutes_;  // 64 a group
  std::vector<std::int16_t> weights_;   // 32 a group
  bool vectorized_ = false;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_RUNTIME_LINEAR_RESIZE_8U_H
