// Letterbox geometry, the mapping back to frame pixels, and the blob the detectors feed to
// their networks, checked against cv::dnn's own blobFromImage.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "components/onnx/letterbox.h"
#include "components/scrfd/scrfd_onnx_backend.h"
#include "components/yolov6/yolov6_onnx_backend.h"
#include "support/threads_parallel.h"

namespace framelens {
namespace {

TEST(OnnxLetterboxTest, GeometryKeepsTheAspectRatio) {
  const cv::Size input(640, 640);
  struct Case {
    cv::Size frame;
    cv::Size content;
    cv::Point offset;
  };
  const Case cases[] = {
      {{1280, 720}, {640, 360}, {0, 140}},  // landscape
      {{720, 1280}, {360, 640}, {140, 0}},  // portrait
      {{1024, 791}, {640, 494}, {0, 73}},   // rounded side, odd padding: 73 above, 73 below
      {{4000, 100}, {640, 16}, {0, 312}},   // very wide
      {{100, 50}, {640, 320}, {0, 160}},    // smaller than the input: scaled up
      {{640, 640}, {640, 640}, {0, 0}},     // exact
      {{1, 1}, {640, 640}, {0, 0}},         // tiny
      {{100000, 1}, {640, 1}, {0, 319}},    // the rounded side never reaches zero
  };
  for (const Case& c : cases) {
    const LetterboxGeometry g = letterbox_geometry(c.frame, input, true);
    EXPECT_EQ(g.content, c.content) << c.frame;
    EXPECT_EQ(g.offset, c.offset) << c.frame;
    EXPECT_FLOAT_EQ(g.scale_x, static_cast<float>(c.content.width) / c.frame.width);
    EXPECT_FLOAT_EQ(g.scale_y, static_cast<float>(c.content.height) / c.frame.height);
  }
  // The odd padding pixel goes to the right or bottom.
  const LetterboxGeometry odd = letterbox_geometry({1000, 999}, {416, 415}, true);
  EXPECT_EQ(odd.offset.x + odd.content.width + odd.offset.x + 1, 416);
  const LetterboxGeometry corner = letterbox_geometry({1280, 720}, input, false);
  EXPECT_EQ(corner.offset, cv::Point(0, 0));
  EXPECT_EQ(corner.content, cv::Size(640, 360));
  EXPECT_THROW(letterbox_geometry({0, 10}, input, true), std::invalid_argument);
  EXPECT_THROW(letterbox_geometry({10, 10}, {0, 640}, true), std::invalid_argument);
}

TEST(OnnxLetterboxTest, MapsInputCoordinatesBackToTheFrame) {
  const LetterboxGeometry g = letterbox_geometry({1280, 720}, {640, 640}, true);
  // The content's corners are the frame's corners.
  EXPECT_FLOAT_EQ(g.to_frame_x(0), 0);
  EXPECT_FLOAT_EQ(g.to_frame_y(140), 0);
  EXPECT_FLOAT_EQ(g.to_frame_x(640), 1280);
  EXPECT_FLOAT_EQ(g.to_frame_y(500), 720);
  EXPECT_FLOAT_EQ(g.to_frame_x(100), 200);
  EXPECT_FLOAT_EQ(g.to_frame_y(240), 200);

  float x1 = 100, y1 = 240, x2 = 150, y2 = 300;
  ASSERT_TRUE(box_to_frame(g, x1, y1, x2, y2));
  EXPECT_FLOAT_EQ(x1, 200);
  EXPECT_FLOAT_EQ(y1, 200);
  EXPECT_FLOAT_EQ(x2, 300);
  EXPECT_FLOAT_EQ(y2, 320);
  // Edges beyond the content are clamped to the frame.
  x1 = -20, y1 = 100, x2 = 700, y2 = 600;
  ASSERT_TRUE(box_to_frame(g, x1, y1, x2, y2));
  EXPECT_EQ(x1, 0);
  EXPECT_EQ(y1, 0);
  EXPECT_EQ(x2, 1280);
  EXPECT_EQ(y2, 720);
  // A box in the padding keeps no area; a non-finite edge is refused.
  x1 = 10, y1 = 20, x2 = 50, y2 = 130;
  EXPECT_FALSE(box_to_frame(g, x1, y1, x2, y2));
  x1 = std::numeric_limits<float>::quiet_NaN(), y1 = 200, x2 = 300, y2 = 300;
  EXPECT_FALSE(box_to_frame(g, x1, y1, x2, y2));
  x1 = 10, y1 = 200, x2 = std::numeric_limits<float>::infinity(), y2 = 300;
  EXPECT_FALSE(box_to_frame(g, x1, y1, x2, y2));

  EXPECT_EQ(point_to_frame(g, {320, 320}), cv::Point2f(640, 360));
  EXPECT_EQ(point_to_frame(g, {-5, 700}), cv::Point2f(0, 720));
  EXPECT_EQ(point_to_frame(g, {std::numeric_limits<float>::quiet_NaN(), 320}), cv::Point2f(0, 360));
}

cv::Mat random_frame(cv::Size size, int type, int seed) {
  cv::Mat frame(size, type);
  cv::RNG rng(seed);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  return frame;
}

// What cv::dnn's own helper makes of the same letterbox: the reference for our blob.
cv::Mat reference_blob(const cv::Mat& bgr, cv::Size input, const BlobStyle& style) {
  const LetterboxGeometry g = letterbox_geometry(bgr.size(), input, style.centred);
  cv::Mat scaled;
  cv::resize(bgr, scaled, g.content, 0, 0, cv::INTER_LINEAR);
  cv::Mat boxed;
  cv::copyMakeBorder(scaled, boxed, g.offset.y, input.height - g.content.height - g.offset.y,
                     g.offset.x, input.width - g.content.width - g.offset.x, cv::BORDER_CONSTANT,
                     cv::Scalar::all(style.pad));
  return cv::dnn::blobFromImage(boxed, style.scale, input, cv::Scalar::all(style.mean), true, false,
                                CV_32F);
}

double max_difference(const cv::Mat& a, const cv::Mat& b) {
  EXPECT_EQ(a.size, b.size);
  if (a.size != b.size) return std::numeric_limits<double>::infinity();
  return cv::norm(a.reshape(1, 1), b.reshape(1, 1), cv::NORM_INF);
}

TEST(OnnxLetterboxTest, BlobMatchesBlobFromImageForBothDetectors) {
  for (const BlobStyle& style : {scrfd_blob_style(), yolov6_blob_style()}) {
    for (const cv::Size input : {cv::Size(640, 640), cv::Size(416, 416), cv::Size(320, 256)}) {
      LetterboxBlob letterbox(input, style);
      int seed = 0;
      // Wide, tall, small, exact and odd frames, one after the other in the same letterbox.
      for (const cv::Size frame : {cv::Size(1280, 720), cv::Size(300, 900), cv::Size(97, 61), input,
                                   cv::Size(1001, 333), cv::Size(1280, 720)}) {
        const cv::Mat bgr = random_frame(frame, CV_8UC3, ++seed);
        const LetterboxGeometry& g = letterbox.fill(bgr);
        EXPECT_EQ(g, letterbox_geometry(frame, input, style.centred));
        EXPECT_LT(max_difference(letterbox.blob(), reference_blob(bgr, input, style)), 1e-5)
            << frame << " into " << input;
      }
    }
  }
}

TEST(OnnxLetterboxTest, BgraAndGreyFramesFeedTheSamePlanes) {
  LetterboxBlob letterbox({416, 416}, yolov6_blob_style());
  const cv::Mat bgr = random_frame({800, 600}, CV_8UC3, 7);
  letterbox.fill(bgr);
  const cv::Mat from_bgr = letterbox.blob().clone();

  cv::Mat bgra;
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  cv::Mat alpha(bgra.size(), CV_8UC1);
  cv::randu(alpha, 0, 256);
  cv::insertChannel(alpha, bgra, 3);  // the alpha plays no part
  letterbox.fill(bgra);
  EXPECT_EQ(max_difference(letterbox.blob(), from_bgr), 0.0);

  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  letterbox.fill(grey);
  cv::Mat grey_as_bgr;
  cv::cvtColor(grey, grey_as_bgr, cv::COLOR_GRAY2BGR);
  EXPECT_LT(max_difference(letterbox.blob(),
                           reference_blob(grey_as_bgr, {416, 416}, yolov6_blob_style())),
            1e-5);
}

TEST(OnnxLetterboxTest, ViewsIntoLargerImagesWork) {
  const cv::Mat big = random_frame({1000, 800}, CV_8UC3, 3);
  const cv::Mat view = big(cv::Rect(123, 45, 640, 360));
  ASSERT_FALSE(view.isContinuous());
  LetterboxBlob letterbox({640, 640}, scrfd_blob_style());
  letterbox.fill(view);
  EXPECT_LT(max_difference(letterbox.blob(),
                           reference_blob(view.clone(), {640, 640}, scrfd_blob_style())),
            1e-5);
}

// The planar blob (mixChannels, then one conversion per plane) channels last, for comparison.
cv::Mat planar_as_channels_last(const cv::Mat& blob) {
  const int h = blob.size[2], w = blob.size[3];
  std::vector<cv::Mat> planes;
  for (int c = 0; c < 3; ++c) {
    planes.emplace_back(h, w, CV_32F, const_cast<float*>(blob.ptr<float>(0, c)));
  }
  cv::Mat merged;
  cv::merge(planes, merged);
  return merged;
}

TEST(OnnxLetterboxTest, ChannelsLastInputHoldsExactlyTheBlobsValues) {
  for (const BlobStyle& style :
       {scrfd_blob_style(), yolov6_blob_style(), BlobStyle{false, 7, 3.5f, 0.3f}}) {
    for (const cv::Size input : {cv::Size(416, 416), cv::Size(97, 131)}) {
      std::vector<float> tensor(static_cast<std::size_t>(input.area()) * 3, -1.0f);
      LetterboxBlob channels_last(input, style, tensor.data());
      LetterboxBlob planar(input, style);
      const cv::Mat target(input, CV_32FC3, tensor.data());
      int seed = 10;
      // Odd sizes, kinds and views, one after the other in the same letterbox.
      for (const cv::Size frame : {cv::Size(1312, 816), cv::Size(333, 1001), cv::Size(61, 97),
                                   input, cv::Size(1280, 720)}) {
        for (const int type : {CV_8UC3, CV_8UC1, CV_8UC4}) {
          const cv::Mat big = random_frame(frame + cv::Size(9, 5), type, ++seed);
          const cv::Mat view = big(cv::Rect(cv::Point(3, 2), frame));
          EXPECT_EQ(channels_last.fill(view), planar.fill(view));
          EXPECT_EQ(max_difference(target, planar_as_channels_last(planar.blob())), 0.0)
              << frame << " of type " << type << " into " << input;
        }
      }
    }
  }
}

TEST(OnnxLetterboxTest, ThreadsWriteTheInputOfOneThreadByteForByte) {
  // The parking picture, the face group, camera sizes into both inputs, odd sizes and a frame
  // of the input's own size: cut into bands, in one call with the floats shared, or not resized.
  const cv::Size frames[] = {{1312, 816}, {1024, 791}, {1920, 1080}, {1280, 720},
                             {333, 1001}, {61, 97},    {416, 416}};
  int seed = 40;
  for (const BlobStyle& style : {scrfd_blob_style(), yolov6_blob_style()}) {
    for (const cv::Size input : {cv::Size(416, 416), cv::Size(640, 640)}) {
      const std::size_t floats = static_cast<std::size_t>(input.area()) * 3;
      std::vector<float> alone(floats, -1.0f), shared(floats, -2.0f);
      LetterboxBlob one(input, style, alone.data());
      LetterboxBlob many(input, style, shared.data());
      for (const cv::Size frame : frames) {
        for (const int type : {CV_8UC3, CV_8UC1, CV_8UC4}) {
          const cv::Mat image = random_frame(frame, type, ++seed);
          const LetterboxGeometry g = one.fill(image);
          {
            // A new letterbox: its padding and its cut made on this frame.
            std::fill(shared.begin(), shared.end(), -2.0f);
            LetterboxBlob fresh(input, style, shared.data());
            EXPECT_EQ(fresh.fill(image, testing::ThreadsParallel(3, false), 3), g);
            EXPECT_EQ(std::memcmp(alone.data(), shared.data(), floats * sizeof(float)), 0)
                << frame << " of type " << type << " into " << input << ", new letterbox";
          }
          for (const int threads : {2, 4, 8}) {
            for (const bool reversed : {false, true}) {
              // The same letterbox from frame to frame, its padding and cuts kept.
              EXPECT_EQ(many.fill(image, testing::ThreadsParallel(threads, reversed), threads), g);
              EXPECT_EQ(std::memcmp(alone.data(), shared.data(), floats * sizeof(float)), 0)
                  << frame << " of type " << type << " into " << input << " on " << threads
                  << " threads" << (reversed ? ", tasks reversed" : "");
            }
          }
        }
      }
    }
  }
}

TEST(OnnxLetterboxTest, ValueTableIsTheConversionOfEachByte) {
  for (const BlobStyle& style : {scrfd_blob_style(), yolov6_blob_style()}) {
    const std::array<float, 256> table = blob_value_table(style);
    for (int v = 0; v < 256; ++v) {
      EXPECT_EQ(table[static_cast<std::size_t>(v)],
                (static_cast<float>(v) - style.mean) * style.scale)
          << v;
    }
  }
}

TEST(OnnxLetterboxTest, VectorRowsGiveTheTablesFloats) {
  struct Case {
    std::string name;
    std::array<float, 256> table;
    ByteAffine affine;
  };
  std::vector<Case> cases;
  for (const BlobStyle& style : {scrfd_blob_style(), yolov6_blob_style()}) {
    const std::array<float, 256> table = blob_value_table(style);
    cases.push_back({"mean " + std::to_string(style.mean), table, byte_affine(table, style)});
  }
  // The darknet input: each byte divided by 255, as v / 255.0 rounded to float.
  Case divided{"divided by 255", {}, {}};
  for (int v = 0; v < 256; ++v)
    divided.table[static_cast<std::size_t>(v)] = static_cast<float>(v / 255.0);
  divided.affine.divisor = 255.0f;
  divided.affine = nhwc::with_exactness(divided.affine, divided.table);
  cases.push_back(divided);
  for (const Case& c : cases) {
    const std::array<float, 256>& table = c.table;
    const ByteAffine& affine = c.affine;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // The detectors' values are single multiply-adds or divisions: with AVX-512 the kernel is
    // taken.
    if (__builtin_cpu_supports("avx512f")) {
      EXPECT_TRUE(affine.exact) << c.name;
    }
#endif
    // Every width from none to past two groups of sixteen, and a network's: the groups and
    // the pixels left over after them.
    std::vector<int> widths(40);
    for (int w = 0; w < 40; ++w) widths[static_cast<std::size_t>(w)] = w;
    widths.push_back(416);
    cv::RNG rng(3);
    for (const int width : widths) {
      cv::Mat image(3, std::max(width, 1), CV_8UC3);
      rng.fill(image, cv::RNG::UNIFORM, 0, 256);
      image = image.colRange(0, width);
      const std::size_t row = static_cast<std::size_t>(width) * 3 + 5;
      std::vector<float> by_table(row * 3, -7.0f), by_vector(row * 3, -7.0f);
      bytes_to_rgb_floats(image, table, by_table.data(), row);
      bytes_to_rgb_floats(image, table, by_vector.data(), row, affine);
      // Bit for bit, and nothing written past each row.
      EXPECT_EQ(std::memcmp(by_table.data(), by_vector.data(), by_table.size() * sizeof(float)), 0)
          << c.name << ", width " << width;
      for (int y = 0; y < 3; ++y) {
        const float* p = by_vector.data() + static_cast<std::size_t>(y) * row;
        if (width > 0) {
          EXPECT_EQ(p[0], table[image.at<cv::Vec3b>(y, 0)[2]]);
        }
        EXPECT_EQ(p[width * 3], -7.0f);
      }
    }
  }
}

TEST(OnnxLetterboxTest, MultiplyAddIsTakenOnlyWhereItGivesTheTable) {
  const BlobStyle style = yolov6_blob_style();
  std::array<float, 256> table = blob_value_table(style);
  const ByteAffine affine = byte_affine(table, style);
  EXPECT_EQ(affine.scale, style.scale);
  // One entry off by a unit in the last place: the kernel would not give it.
  table[200] = std::nextafter(table[200], 1.0f);
  EXPECT_FALSE(byte_affine(table, style).exact);
  // A style whose table the multiply-add does not describe at all.
  BlobStyle other = style;
  other.mean = 3.0f;
  EXPECT_FALSE(byte_affine(blob_value_table(style), other).exact);
}

}  // namespace
}  // namespace framelens
