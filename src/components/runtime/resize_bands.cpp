#include "components/runtime/resize_bands.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

#include <opencv2/imgproc.hpp>

namespace framelens {

namespace {

// Cuts `units` whole steps of `unit_out` output lines into about `bands` bands whose first
// lines fall on multiples of `group` units; each band as [first, last) output lines, with the
// source lines it reads (unit_in a unit). Empty when fewer than two bands fit or a band would
// be larger than kMostBandPixels output pixels of `line_pixels` each. The last band takes the
// units left over.
struct Span {
  int out_first, out_last, in_first, in_last;
};
std::vector<Span> cut_units(int units, int unit_in, int unit_out, int group, int line_pixels,
                            int bands) {
  const int groups = units / group;
  const int64_t pixels = static_cast<int64_t>(units) * unit_out * line_pixels;
  const int64_t needed = (pixels + kMostBandPixels - 1) / kMostBandPixels;
  // The fewest bands from about `bands` up that keep every band within kMostBandPixels.
  for (int n = static_cast<int>(std::min<int64_t>(std::max<int64_t>(bands, needed), groups));
       n >= 2 && n <= groups; ++n) {
    std::vector<Span> spans;
    for (int b = 0; b < n; ++b) {
      const int first = b * groups / n * group;
      const int last = b + 1 == n ? units : (b + 1) * groups / n * group;
      if (static_cast<int64_t>(last - first) * unit_out * line_pixels > kMostBandPixels) break;
      spans.push_back({first * unit_out, last * unit_out, first * unit_in, last * unit_in});
    }
    if (static_cast<int>(spans.size()) == n) return spans;
  }
  return {};
}

// A weight is checked on every output byte of its line (row or column); below this many bytes
// a differing weight could change none of them on the check's image, and such small images
// gain nothing from bands anyway.
constexpr int kLeastCheckedLine = 256;

// xorshift32: the same image on every run and every machine.
std::uint32_t next_random(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace

std::vector<ResizeBand> resize_row_bands(cv::Size from, cv::Size to, int bands) {
  if (from.height < to.height || to.width <= 0 || to.height <= 0) return {};
  if (to.width < kLeastCheckedLine) return {};
  const int units = std::gcd(from.height, to.height);
  std::vector<ResizeBand> out;
  for (const Span& s :
       cut_units(units, from.height / units, to.height / units, 1, to.width, bands)) {
    out.push_back({cv::Rect(0, s.in_first, from.width, s.in_last - s.in_first),
                   cv::Rect(0, s.out_first, to.width, s.out_last - s.out_first)});
  }
  return out;
}

std::vector<ResizeBand> resize_column_bands(cv::Size from, cv::Size to, int channels, int bands) {
  if (from.width < to.width || to.width <= 0 || to.height <= 0 || channels <= 0) return {};
  if (to.height * channels < kLeastCheckedLine) return {};
  const int units = std::gcd(from.width, to.width);
  const int unit_out = to.width / units;
  // Every band but the last a whole number of 16-byte vectors wide, as the one call's row is up
  // to the same column: a margin, since the vertical pass mixes its vector part and its tail
  // alike and every cut is checked.
  const int group = 16 / std::gcd(16, unit_out * channels);
  std::vector<ResizeBand> out;
  for (const Span& s : cut_units(units, from.width / units, unit_out, group, to.height, bands)) {
    out.push_back({cv::Rect(s.in_first, 0, s.in_last - s.in_first, from.height),
                   cv::Rect(s.out_first, 0, s.out_last - s.out_first, to.height)});
  }
  return out;
}

void resize_band(const cv::Mat& from, cv::Mat& to, const ResizeBand& band) {
  cv::Mat part = to(band.out);
  cv::resize(from(band.in), part, part.size(), 0, 0, cv::INTER_LINEAR);
}

namespace {

// Half the bytes black or white, so that neighbours are often far apart; half any grey.
cv::Mat check_image(cv::Size from, int type) {
  cv::Mat image(from, type);
  std::uint32_t state = 0x9e3779b9u;
  const std::size_t row_bytes = static_cast<std::size_t>(from.width) * image.elemSize();
  for (int y = 0; y < from.height; ++y) {
    unsigned char* row = image.ptr<unsigned char>(y);
    // Half the bytes black or white, so that neighbours are often far apart; half any grey.
    for (std::size_t i = 0; i < row_bytes; ++i) {
      const std::uint32_t r = next_random(state);
      row[i] = static_cast<unsigned char>((r & 1) ? ((r >> 1) & 1) * 255 : (r >> 8) & 255);
    }
  }
  return image;
}

bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
  const std::size_t row_bytes = static_cast<std::size_t>(a.cols) * a.elemSize();
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), row_bytes) != 0) return false;
  }
  return true;
}

}  // namespace

bool bands_match_one_call(cv::Size from, cv::Size to, int type,
                          const std::vector<ResizeBand>& bands) {
  const cv::Mat image = check_image(from, type);
  cv::Mat whole, banded(to, type);
  cv::resize(image, whole, to, 0, 0, cv::INTER_LINEAR);
  for (const ResizeBand& band : bands) resize_band(image, banded, band);
  return same_bytes(whole, banded);
}

bool rows_match_one_call(const LinearResize8u& resize, cv::Size from, cv::Size to, int type) {
  const cv::Mat image = check_image(from, type);
  cv::Mat whole, own(to, type);
  cv::resize(image, whole, to, 0, 0, cv::INTER_LINEAR);
  resize.rows(image, own, 0, to.height);
  return same_bytes(whole, own);
}

const std::vector<ResizeBand>& ExactResizeBands::plan(cv::Size from, cv::Size to, int type,
                                                      int bands) {
  if (from != from_ || to != to_ || type != type_) {
    from_ = from;
    to_ = to;
    type_ = type;
    cuts_.clear();
    own_.reset();
    // The own rows are taken only where they run vectorized (the portable loop is slower than
    // cv::resize) and give the one call's bytes: the same arithmetic, so one check shows that
    // cv::resize resizes this geometry by it.
    if (kernels_ == ResizeKernels::kOwnWhereExact && CV_MAT_DEPTH(type) == CV_8U &&
        CV_MAT_CN(type) <= 4 && from != to && !from.empty() && !to.empty()) {
      auto own = std::make_unique<LinearResize8u>(from, to, CV_MAT_CN(type));
      if (own->vectorized() && rows_match_one_call(*own, from, to, type)) own_ = std::move(own);
    }
  }
  for (const Cut& cut : cuts_) {
    if (cut.bands == bands) return cut.plan;
  }
  cuts_.push_back({bands, {}});
  std::vector<ResizeBand>& plan = cuts_.back().plan;
  if (own_) {
    const int n = std::clamp(bands, 1, to.height);
    for (int b = 0; b < n; ++b) {
      const int first = b * to.height / n, last = (b + 1) * to.height / n;
      plan.push_back({cv::Rect(cv::Point(), from), cv::Rect(0, first, to.width, last - first)});
    }
    return plan;
  }
  if (CV_MAT_DEPTH(type) != CV_8U || bands < 2 || from == to) return plan;
  // Rows first: a row band is contiguous in memory and keeps the vertical pass's rows whole.
  for (std::vector<ResizeBand> cut :
       {resize_row_bands(from, to, bands), resize_column_bands(from, to, CV_MAT_CN(type), bands)}) {
    if (!cut.empty() && bands_match_one_call(from, to, type, cut)) {
      plan = std::move(cut);
      break;
    }
  }
  return plan;
}

void ExactResizeBands::resize_whole(const cv::Mat& from, cv::Mat& to) {
  cv::resize(from, to, to.size(), 0, 0, cv::INTER_LINEAR);
}

void ExactResizeBands::resize(const cv::Mat& from, cv::Mat& to, const ResizeBand& band) const {
  if (own_) {
    own_->rows(from, to, band.out.y, band.out.y + band.out.height);
  } else {
    resize_band(from, to, band);
  }
}

}  // namespace framelens
