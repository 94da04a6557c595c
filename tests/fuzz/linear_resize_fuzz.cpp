// The library's own 8-bit linear resize rows on any geometry of up to 300 x 300 pixels, 1-4
// channels, and pixels from the input. The vector rows and the portable rows always give the
// same bytes, whatever rows are made at a time, and they never read outside the source (the
// sanitizers see any byte past its last row); where the planner's check finds that
// cv::resize takes the same arithmetic, they give cv::resize's bytes on this image too.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "components/runtime/linear_resize_8u.h"
#include "components/runtime/resize_bands.h"
#include "fuzz_support.h"

namespace {

using framelens::fuzz::require;

bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), static_cast<std::size_t>(a.cols) * a.elemSize()) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const cv::Size from(input.ConsumeIntegralInRange(1, 300), input.ConsumeIntegralInRange(1, 300));
  const cv::Size to(input.ConsumeIntegralInRange(1, 300), input.ConsumeIntegralInRange(1, 300));
  const int channels = input.ConsumeIntegralInRange(1, 4);
  const int band = input.ConsumeIntegralInRange(1, 300);
  const std::vector<std::uint8_t> pixels = input.ConsumeRemainingBytes<std::uint8_t>();

  // The image in a buffer of exactly its bytes, so that a read past its last row is caught.
  const std::size_t row_bytes = static_cast<std::size_t>(from.width) * channels;
  std::vector<std::uint8_t> buffer(row_bytes * static_cast<std::size_t>(from.height));
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    buffer[i] = pixels.empty() ? static_cast<std::uint8_t>(i * 37) : pixels[i % pixels.size()];
  }
  const cv::Mat image(from, CV_8UC(channels), buffer.data());

  const framelens::LinearResize8u vector(from, to, channels);
  const framelens::LinearResize8u portable(from, to, channels, false);
  cv::Mat by_vector(to, image.type()), by_portable(to, image.type());
  for (int y = 0; y < to.height; y += band) {
    const int last = std::min(to.height, y + band);
    vector.rows(image, by_vector, y, last);
    portable.rows(image, by_portable, y, last);
  }
  require(same_bytes(by_vector, by_portable));

  if (vector.vectorized() && framelens::rows_match_one_call(vector, from, to, image.type())) {
    cv::Mat want;
    cv::resize(image, want, to, 0, 0, cv::INTER_LINEAR);
    require(same_bytes(want, by_vector));
  }
  return 0;
}
