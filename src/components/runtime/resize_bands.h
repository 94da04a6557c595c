// One 8-bit cv::resize(INTER_LINEAR) cut into bands that are resized on their own, on several
// threads, and come out byte for byte as the one call makes them.
//
// A band starts on a whole source row (or column) when it starts on a multiple of unit =
// out / gcd(in, out) output rows: it then covers whole steps of the ratio and, when shrinking,
// reads no source row outside its own. Whether its bytes equal the one call's still depends on
// OpenCV's arithmetic: each position is rounded to float from the band's own offset, so that a
// weight can differ by one unless the positions are short binary fractions (unit a power of two
// up to 1024 and fewer than 8192 source rows: then every value is exact wherever it is
// computed). Column bands also keep whole 16-byte vectors before the last one, a margin only:
// OpenCV 4.6's vertical pass mixes a row's vector part and its scalar tail by one formula
// (linear_resize_8u.h), and the check below keeps no cut that changes a byte without it.
// Every cut is therefore checked once per geometry: both ways on a fixed pseudo-random image of
// extreme and mid-grey pixels, compared byte for byte. A weight that differs by one changes a
// byte wherever the two pixels it mixes are far apart, which such an image has in almost every
// row and column, so a cut that passes gives the one call's bytes on any image. Cuts are offered
// only where each weight meets at least 256 output bytes of the check.
#ifndef FRAMELENS_COMPONENTS_RUNTIME_RESIZE_BANDS_H
#define FRAMELENS_COMPONENTS_RUNTIME_RESIZE_BANDS_H

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "components/runtime/linear_resize_8u.h"

namespace framelens {

struct ResizeBand {
  cv::Rect in;   // the source pixels the band reads
  cv::Rect out;  // the output pixels it writes
};

// Output bands of at most kMostBandPixels pixels run inside one cv::resize without OpenCV's own
// threads (it cuts its work into stripes of 64k output pixels), so that a band can run on
// another pool's thread without starting more threads.
constexpr int kMostBandPixels = 1 << 16;

// The candidate cuts of resizing `from` to `to` (`channels` bytes a pixel) into at least two and
// about `bands` bands of whole source rows (row_bands) or of whole source columns
// (column_bands); empty when the side does not shrink or its unit is too coarse for two bands.
// Every band holds at most kMostBandPixels output pixels. Not yet checked: see ExactResizeBands.
std::vector<ResizeBand> resize_row_bands(cv::Size from, cv::Size to, int bands);
std::vector<ResizeBand> resize_column_bands(cv::Size from, cv::Size to, int channels, int bands);

// Whether resizing each band of an image of `from` pixels and `type` on its own gives the bytes
// of one cv::resize to `to`, tried on a fixed pseudo-random image.
bool bands_match_one_call(cv::Size from, cv::Size to, int type,
                          const std::vector<ResizeBand>& bands);

// Resizes one band of `from` into its part of `to` (already of the full output size and type).
void resize_band(const cv::Mat& from, cv::Mat& to, const ResizeBand& band);

// Whether the rows that `resize` makes of an image of `from` pixels and `type` equal one
// cv::resize to `to`, tried on the same fixed pseudo-random image.
bool rows_match_one_call(const LinearResize8u& resize, cv::Size from, cv::Size to, int type);

// Which resizes a planner may hand out: OpenCV's alone, or also the library's own rows
// (linear_resize_8u.h) where they run vectorized and are checked to give OpenCV's bytes.
enum class ResizeKernels { kOwnWhereExact, kOpenCvOnly };

// The checked cuts of the last geometry asked for, one per band count, kept so that a stream of
// frames of one size pays for each check once. Not safe for two calls at once; resize() is,
// for different bands.
class ExactResizeBands {
 public:
  explicit ExactResizeBands(ResizeKernels kernels = ResizeKernels::kOwnWhereExact)
      : kernels_(kernels) {}

  // The bands to resize `from` to `to` in, for about `bands` threads, made by resize(): with
  // the own rows, `bands` (at least one) bands of whole output rows; else two or more bands
  // cut for cv::resize that give the one call's bytes. Empty when neither is exact (resize in
  // one call then).
  const std::vector<ResizeBand>& plan(cv::Size from, cv::Size to, int type, int bands);

  // Resizes one band of the last plan of `from` into its part of `to` (already of the full
  // output size and type).
  void resize(const cv::Mat& from, cv::Mat& to, const ResizeBand& band) const;

  // The whole of `from` resized into `to` on the calling thread: band by band for a plan of
  // `bands` bands, then(out_rect) after each while its pixels are in the cache; or one call
  // and then(the whole output) where no cut is exact.
  template <typename Then>
  void resize_on_this_thread(const cv::Mat& from, cv::Mat& to, int bands, const Then& then) {
    const std::vector<ResizeBand>& cut = plan(from.size(), to.size(), from.type(), bands);
    if (cut.empty()) {
      resize_whole(from, to);
      then(cv::Rect(cv::Point(), to.size()));
    }
    for (const ResizeBand& band : cut) {
      resize(from, to, band);
      then(band.out);
    }
  }

  // Whether the last geometry's bands are the own rows.
  bool own_rows() const { return own_ != nullptr; }

 private:
  static void resize_whole(const cv::Mat& from, cv::Mat& to);

  struct Cut {
    int bands = 0;
    std::vector<ResizeBand> plan;
  };
  ResizeKernels kernels_;
  cv::Size from_, to_;
  int type_ = -1;
  std::vector<Cut> cuts_;
  std::unique_ptr<LinearResize8u> own_;  // the geometry's own rows, where exact
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_RUNTIME_RESIZE_BANDS_H
