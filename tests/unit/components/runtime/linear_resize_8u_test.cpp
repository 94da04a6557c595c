// The library's own 8-bit linear resize rows against cv::resize itself: the same bytes over a
// table of geometries and pixel sizes on two kinds of image, whatever rows are made at a time
// and in whatever order, from a view into a larger image too; and the planner hands them out
// only where its check shows cv::resize takes the same arithmetic.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "components/runtime/linear_resize_8u.h"
#include "components/runtime/resize_bands.h"
#include "support/resize_images.h"

namespace framelens {
namespace {

using Geometry = testing::ResizeGeometry;

const Geometry kGeometries[] = {
    {{1312, 816}, {416, 259}},  // the parking picture into a 416 letterbox
    {{1280, 720}, {320, 320}},  // a camera frame into a darknet input
    {{1920, 1080}, {608, 608}}, {{1024, 791}, {640, 494}},  // the face group into 640
    {{1001, 563}, {333, 187}},  {{641, 479}, {640, 478}},   // odd sides, barely shrunk
    {{100, 80}, {333, 211}},    {{37, 29}, {13, 11}},       // enlarged; a row shorter than a vector
    {{1, 1}, {5, 3}},           {{5, 3}, {1, 1}},           // single pixels
    {{3840, 2160}, {416, 234}}, {{3840, 2160}, {320, 320}},  // a window for each half group
    {{1920, 40}, {60, 20}},                                  // shrunk too far for the vector rows
    {{300, 17}, {299, 301}},                                 // one side shrinks, the other grows
};

// Extreme and mid-grey bytes at random (neighbours far apart), or a photograph-like image.
cv::Mat test_image(cv::Size size, int channels, unsigned seed, bool noisy) {
  cv::Mat image(size, CV_8UC(channels));
  cv::RNG rng(seed);
  if (noisy) {
    for (int y = 0; y < size.height; ++y) {
      unsigned char* row = image.ptr<unsigned char>(y);
      for (int i = 0; i < size.width * channels; ++i) {
        const unsigned r = rng.next();
        row[i] = static_cast<unsigned char>((r & 1) ? ((r >> 1) & 1) * 255 : (r >> 8) & 255);
      }
    }
    return image;
  }
  return testing::photo_like_image(size, image.type(), seed);
}

// Output bytes that differ, with the first of them described.
long differing_bytes(const cv::Mat& want, const cv::Mat& got, std::string& first) {
  long count = 0;
  for (int y = 0; y < want.rows; ++y) {
    for (int i = 0; i < want.cols * want.channels(); ++i) {
      const int a = want.ptr<unsigned char>(y)[i], b = got.ptr<unsigned char>(y)[i];
      if (a == b) continue;
      if (count++ == 0) {
        first = "row " + std::to_string(y) + " byte " + std::to_string(i) + ": " +
                std::to_string(a) + " against " + std::to_string(b);
      }
    }
  }
  return count;
}

cv::Mat opencv_resize(const cv::Mat& image, cv::Size to) {
  cv::Mat out;
  cv::resize(image, out, to, 0, 0, cv::INTER_LINEAR);
  return out;
}

TEST(LinearResize8uTest, RowsGiveTheBytesOfOneCvResize) {
  bool any_vector = false;
  for (const Geometry& g : kGeometries) {
    for (const int channels : {1, 2, 3, 4}) {
      for (const bool vector : {false, true}) {
        const LinearResize8u resize(g.from, g.to, channels, vector);
        if (!vector) {
          EXPECT_FALSE(resize.vectorized());
        }
        any_vector = any_vector || resize.vectorized();
        for (const bool noisy : {true, false}) {
          const cv::Mat image = test_image(g.from, channels, 7u + channels, noisy);
          cv::Mat own(g.to, image.type(), cv::Scalar::all(3));
          resize.rows(image, own, 0, g.to.height);
          std::string first;
          EXPECT_EQ(differing_bytes(opencv_resize(image, g.to), own, first), 0)
              << testing::describe(g, CV_8UC(channels))
              << (resize.vectorized() ? ", vector" : ", portable")
              << (noisy ? ", noisy" : ", smooth") << " image; first at " << first;
        }
      }
    }
  }
  if (!any_vector) {
    GTEST_SKIP() << "this CPU has no AVX-512 byte permutes: only the portable rows were compared";
  }
}

TEST(LinearResize8uTest, AnyRowsInAnyOrderAndFromAViewGiveTheSameBytes) {
  // A view whose rows are not contiguous and whose last row ends where the larger image ends,
  // so that a read past a row would land outside it.
  const cv::Mat larger = test_image(cv::Size(1400, 900), 3, 11u, true);
  const cv::Mat view = larger(cv::Rect(1400 - 1312, 900 - 816, 1312, 816));
  const cv::Size to(416, 259);
  const cv::Mat want = opencv_resize(view, to);
  const LinearResize8u resize(view.size(), to, 3);
  for (const int band : {1, 7, 64, 259}) {
    cv::Mat own(to, CV_8UC3, cv::Scalar::all(1));
    // Bands from the bottom up.
    for (int last = to.height; last > 0; last -= band) {
      resize.rows(view, own, std::max(0, last - band), last);
    }
    std::string first;
    EXPECT_EQ(differing_bytes(want, own, first), 0) << "bands of " << band << " rows; " << first;
  }
  // Rows outside the output are left alone.
  cv::Mat own(to, CV_8UC3, cv::Scalar::all(1));
  resize.rows(view, own, -5, 0);
  resize.rows(view, own, to.height, to.height + 5);
  EXPECT_EQ(cv::countNonZero(own.reshape(1) != 1), 0);
}

TEST(LinearResize8uTest, RefusesEmptySizesOtherChannelCountsAndOtherImages) {
  EXPECT_THROW(LinearResize8u(cv::Size(0, 5), cv::Size(3, 3), 3), std::invalid_argument);
  EXPECT_THROW(LinearResize8u(cv::Size(5, 5), cv::Size(3, 0), 3), std::invalid_argument);
  EXPECT_THROW(LinearResize8u(cv::Size(5, 5), cv::Size(3, 3), 5), std::invalid_argument);
  const LinearResize8u resize(cv::Size(64, 48), cv::Size(32, 20), 3);
  cv::Mat out(20, 32, CV_8UC3);
  cv::Mat wrong_size(48, 65, CV_8UC3), grey(48, 64, CV_8UC1), floats(48, 64, CV_32FC3);
  EXPECT_THROW(resize.rows(wrong_size, out, 0, 20), std::invalid_argument);
  EXPECT_THROW(resize.rows(grey, out, 0, 20), std::invalid_argument);
  EXPECT_THROW(resize.rows(floats, out, 0, 20), std::invalid_argument);
  cv::Mat small_out(19, 32, CV_8UC3);
  EXPECT_THROW(resize.rows(cv::Mat(48, 64, CV_8UC3), small_out, 0, 19), std::invalid_argument);
}

TEST(LinearResize8uTest, ThePlannerHandsOutOwnRowsOnlyWhereTheyAreExact) {
  for (const Geometry& g : kGeometries) {
    for (const int channels : {1, 3, 4}) {
      const int type = CV_8UC(channels);
      const std::string what = testing::describe(g, CV_8UC(channels));
      ExactResizeBands planner;
      for (const int bands : {1, 4, 15}) {
        const std::vector<ResizeBand>& plan = planner.plan(g.from, g.to, type, bands);
        if (!planner.own_rows()) continue;
        // Whole output rows, in order, `bands` of them (fewer only for fewer rows).
        ASSERT_EQ(static_cast<int>(plan.size()), std::min(bands, g.to.height)) << what;
        int at = 0;
        for (const ResizeBand& band : plan) {
          EXPECT_EQ(band.out.y, at) << what;
          EXPECT_EQ(band.out.x, 0) << what;
          EXPECT_EQ(band.out.width, g.to.width) << what;
          at += band.out.height;
        }
        EXPECT_EQ(at, g.to.height) << what;
        const cv::Mat image = test_image(g.from, channels, 5u, false);
        cv::Mat banded(g.to, type, cv::Scalar::all(9));
        for (const ResizeBand& band : plan) planner.resize(image, banded, band);
        std::string first;
        EXPECT_EQ(differing_bytes(opencv_resize(image, g.to), banded, first), 0)
            << what << ", " << bands << " bands; " << first;
      }
      // Asked for OpenCV's cuts alone, the planner never hands out one band.
      ExactResizeBands opencv_only(ResizeKernels::kOpenCvOnly);
      EXPECT_TRUE(opencv_only.plan(g.from, g.to, type, 1).empty()) << what;
      EXPECT_FALSE(opencv_only.own_rows()) << what;
    }
  }
  // Halving both sides, cv::resize averages areas instead: where that differs from the linear
  // arithmetic on the check's image the planner must not take the own rows.
  const cv::Size from(640, 480), to(320, 240);
  const LinearResize8u halve(from, to, 3);
  ExactResizeBands planner;
  planner.plan(from, to, CV_8UC3, 2);
  EXPECT_EQ(planner.own_rows(),
            halve.vectorized() && rows_match_one_call(halve, from, to, CV_8UC3));
  const cv::Mat image = test_image(from, 3, 3u, true);
  if (planner.own_rows()) {
    cv::Mat own(to, CV_8UC3);
    halve.rows(image, own, 0, to.height);
    std::string first;
    EXPECT_EQ(differing_bytes(opencv_resize(image, to), own, first), 0) << first;
  }
}

}  // namespace
}  // namespace framelens
