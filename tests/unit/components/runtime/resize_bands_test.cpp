// An 8-bit resize cut into bands of whole source rows or columns: the cuts tile the output, the
// check refuses a cut that changes bytes, and every cut it keeps gives one cv::resize's bytes on
// images other than the one it was checked on.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "components/runtime/resize_bands.h"
#include "support/resize_images.h"

namespace framelens {
namespace {

using Geometry = testing::ResizeGeometry;
using testing::describe;
using testing::same_bytes;

const Geometry kGeometries[] = {
    {{1312, 816}, {416, 259}},  // the parking picture into a 416 letterbox
    {{1920, 1080}, {640, 360}}, {{1920, 1080}, {416, 234}}, {{1280, 720}, {640, 360}},
    {{1280, 720}, {416, 234}},  {{1024, 791}, {640, 494}},  // the face group into 640
    {{1920, 1080}, {320, 320}}, {{1001, 777}, {333, 259}},  // odd sizes
    {{641, 479}, {640, 478}},   {{37, 23}, {13, 7}},        {{640, 480}, {640, 480}},
    {{300, 200}, {600, 400}},  // enlarged: no side shrinks
};

cv::Mat test_image(cv::Size size, int type, unsigned seed) {
  return testing::photo_like_image(size, type, seed);
}

TEST(ResizeBandsTest, CandidatesTileTheOutputInSmallBandsOfWholeSourceLines) {
  for (const Geometry& g : kGeometries) {
    for (const int bands : {2, 4, 8}) {
      for (const bool rows : {true, false}) {
        const std::vector<ResizeBand> cut = rows ? resize_row_bands(g.from, g.to, bands)
                                                 : resize_column_bands(g.from, g.to, 3, bands);
        if (cut.empty()) continue;
        const std::string what = describe(g, CV_8UC3) + (rows ? " rows" : " columns");
        EXPECT_GE(cut.size(), 2u) << what;
        int at_out = 0, at_in = 0;
        for (const ResizeBand& b : cut) {
          EXPECT_LE(b.out.area(), kMostBandPixels) << what;
          // Each band starts where the previous ended, on a source line of the same ratio.
          const int out_first = rows ? b.out.y : b.out.x;
          const int in_first = rows ? b.in.y : b.in.x;
          EXPECT_EQ(out_first, at_out) << what;
          EXPECT_EQ(in_first, at_in) << what;
          const int out_side = rows ? g.to.height : g.to.width;
          const int in_side = rows ? g.from.height : g.from.width;
          EXPECT_EQ(static_cast<long long>(in_first) * out_side,
                    static_cast<long long>(out_first) * in_side)
              << what;
          at_out += rows ? b.out.height : b.out.width;
          at_in += rows ? b.in.height : b.in.width;
          EXPECT_EQ(rows ? b.out.width : b.out.height, rows ? g.to.width : g.to.height) << what;
        }
        EXPECT_EQ(at_out, rows ? g.to.height : g.to.width) << what;
        EXPECT_EQ(at_in, rows ? g.from.height : g.from.width) << what;
      }
    }
  }
}

TEST(ResizeBandsTest, TheCheckRefusesACutOffWholeSourceRows) {
  // 816 -> 259 rows share no unit: a band starting at output row 100 starts inside a source row
  // and interpolates at its top edge what the one call takes from the row above.
  const cv::Size from(1312, 816), to(416, 259);
  const int in_cut = 100 * 816 / 259;
  const std::vector<ResizeBand> cut = {
      {cv::Rect(0, 0, from.width, in_cut), cv::Rect(0, 0, to.width, 100)},
      {cv::Rect(0, in_cut, from.width, from.height - in_cut),
       cv::Rect(0, 100, to.width, to.height - 100)}};
  EXPECT_FALSE(bands_match_one_call(from, to, CV_8UC3, cut));
}

TEST(ResizeBandsTest, KeptCutsGiveTheBytesOfOneCallOnOtherImages) {
  int kept = 0;
  for (const Geometry& g : kGeometries) {
    for (const int type : {CV_8UC1, CV_8UC3, CV_8UC4}) {
      ExactResizeBands planner(ResizeKernels::kOpenCvOnly);
      for (const int bands : {1, 2, 4, 15}) {
        const std::vector<ResizeBand>& plan = planner.plan(g.from, g.to, type, bands);
        const std::string what = describe(g, type) + ", " + std::to_string(bands) + " bands";
        if (bands < 2 || g.from == g.to || g.from.width < g.to.width) {
          EXPECT_TRUE(plan.empty()) << what;
        }
        if (plan.empty()) continue;
        ++kept;
        // The same answer when asked again, without a new check.
        EXPECT_EQ(&planner.plan(g.from, g.to, type, bands), &plan) << what;
        for (const unsigned seed : {1u, 2u}) {
          const cv::Mat image = test_image(g.from, type, seed);
          cv::Mat whole, banded(g.to, type, cv::Scalar::all(7));
          cv::resize(image, whole, g.to, 0, 0, cv::INTER_LINEAR);
          for (const ResizeBand& band : plan) planner.resize(image, banded, band);
          EXPECT_TRUE(same_bytes(whole, banded)) << what << ", seed " << seed;
        }
      }
    }
  }
  // Power-of-two units are cut by rows: every position and weight is exact in any band.
  for (const Geometry& g : {Geometry{{1920, 1080}, {640, 360}}, Geometry{{1280, 720}, {640, 360}},
                            Geometry{{1920, 1080}, {320, 320}}}) {
    ExactResizeBands planner(ResizeKernels::kOpenCvOnly);
    const std::vector<ResizeBand>& plan = planner.plan(g.from, g.to, CV_8UC3, 4);
    ASSERT_GE(plan.size(), 2u) << describe(g, CV_8UC3);
    EXPECT_EQ(plan[0].out.width, g.to.width) << describe(g, CV_8UC3);  // bands of rows
  }
  EXPECT_GT(kept, 0);
}

}  // namespace
}  // namespace framelens
