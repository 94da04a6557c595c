// One reported face written into a slot: the name from three landmarks and the crop size, the
// JPEG of the crop (a view into the frame) in base64, the track id, and the cases that leave
// the slot alone.
#include <array>
#include <climits>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "face/snapshot.h"
#include "testkit/face_snapshots.h"
#include "testkit/scripted_backends.h"

namespace framelens {
namespace {

using testing::decode_snapshot;
using testing::make_box;
using testing::parse_snapshot_name;
using testing::SnapshotSlotBuffers;

LandmarksType landmarks_of(std::vector<cv::Point2f> points) {
  LandmarksType landmarks;
  landmarks.points = std::move(points);
  landmarks.valid = true;
  return landmarks;
}

std::string name_of(const bbox_t& crop, const LandmarksType& landmarks) {
  std::array<int, 8> values{};
  if (!snapshot_name_values(crop, landmarks, values)) return "<none>";
  char name[kSnapshotNameCapacity];
  write_snapshot_name(name, values);
  return name;
}

cv::Mat gradient_frame(int width, int height) {
  cv::Mat frame(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      frame.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uchar>(x * 255 / width), static_cast<uchar>(y * 255 / height),
                    static_cast<uchar>((x + y) / 3 % 256));
    }
  }
  return frame;
}

TEST(FaceSnapshotNameTest, TheWorkedExample) {
  const bbox_t crop = make_box(100, 50, 120, 160, 0);
  const auto landmarks = landmarks_of({{140.7f, 95.2f}, {180.3f, 94.9f}, {160.5f, 120.0f}});
  EXPECT_EQ(name_of(crop, landmarks), "40-45-80-44-60-70_120-160");
}

TEST(FaceSnapshotNameTest, OnlyTheFirstThreePointsCount) {
  const bbox_t crop = make_box(100, 50, 120, 160, 0);
  const auto landmarks = landmarks_of(
      {{140.7f, 95.2f}, {180.3f, 94.9f}, {160.5f, 120.0f}, {1000.0f, -50.0f}, {7.0f, 7.0f}});
  EXPECT_EQ(name_of(crop, landmarks), "40-45-80-44-60-70_120-160");
}

TEST(FaceSnapshotNameTest, LandmarkLeftOfOrAboveTheCropGivesTwoDashes) {
  const bbox_t crop = make_box(100, 50, 120, 160, 0);
  const auto landmarks = landmarks_of({{90.9f, 40.5f}, {180.0f, 30.0f}, {99.0f, 50.0f}});
  EXPECT_EQ(name_of(crop, landmarks), "-10--10-80--20--1-0_120-160");
}

TEST(FaceSnapshotNameTest, CoordinatesAreTruncatedTowardZeroBeforeTheSubtraction) {
  // -3.7 truncates to -3 (flooring would give -4); 10.99 to 10.
  const bbox_t crop = make_box(0, 5, 40, 50, 0);
  const auto landmarks = landmarks_of({{-3.7f, 10.99f}, {0.5f, 5.5f}, {-0.9f, 4.9f}});
  EXPECT_EQ(name_of(crop, landmarks), "-3-5-0-0-0--1_40-50");
}

TEST(FaceSnapshotNameTest, TheLongestNameFitsItsBuffer) {
  // Eight values of eleven characters each and seven separators: 95 characters.
  const bbox_t crop = make_box(0, 0, 0x80000000u, 0x80000000u, 0);
  const float most_negative = static_cast<float>(INT_MIN);
  const auto landmarks = landmarks_of({{most_negative, most_negative},
                                       {most_negative, most_negative},
                                       {most_negative, most_negative}});
  std::array<int, 8> values{};
  ASSERT_TRUE(snapshot_name_values(crop, landmarks, values));
  std::array<char, kSnapshotNameCapacity + 8> buffer;
  buffer.fill('#');
  write_snapshot_name(buffer.data(), values);
  const std::string name(buffer.data());
  EXPECT_EQ(name.size(), 95u);
  EXPECT_EQ(name,
            "-2147483648--2147483648--2147483648--2147483648--2147483648--2147483648_"
            "-2147483648--2147483648");
  EXPECT_EQ(kSnapshotNameCapacity, 96u);
  for (std::size_t i = kSnapshotNameCapacity; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#');
  EXPECT_TRUE(parse_snapshot_name(name).has_value());
}

TEST(FaceSnapshotNameTest, NoNameWithoutThreeUsablePoints) {
  const bbox_t crop = make_box(10, 10, 50, 60, 0);
  EXPECT_EQ(name_of(crop, landmarks_of({})), "<none>");
  EXPECT_EQ(name_of(crop, landmarks_of({{20, 20}})), "<none>");
  EXPECT_EQ(name_of(crop, landmarks_of({{20, 20}, {30, 30}})), "<none>");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(name_of(crop, landmarks_of({{20, 20}, {30, nan}, {40, 40}})), "<none>");
  EXPECT_EQ(name_of(crop, landmarks_of({{20, 20}, {30, 30}, {3e9f, 40}})), "<none>");
  EXPECT_EQ(name_of(crop, landmarks_of({{20, 20}, {30, 30}, {40, 40}})), "10-10-20-20-30-30_50-60");
}

class EncodeFaceSnapshotTest : public ::testing::Test {
 protected:
  bool encode(const bbox_t& crop, const LandmarksType& points, unsigned int track_id, int slot,
              const JpegEncoder& encoder) {
    const SnapshotCoding coding{alphabet, params, encoder};
    const SnapshotSlots slots{buffers.texts(), buffers.names(), buffers.track_ids()};
    return encode_face_snapshot(frame, crop, points, track_id, slot, slots, coding);
  }

  const Base64Alphabet alphabet;
  const std::vector<int> params = snapshot_jpeg_params();
  cv::Mat frame = gradient_frame(320, 240);
  SnapshotSlotBuffers buffers;
  const LandmarksType landmarks =
      landmarks_of({{60.2f, 70.8f}, {100.0f, 71.0f}, {80.5f, 95.5f}, {65, 110}, {95, 110}});
};

TEST_F(EncodeFaceSnapshotTest, ParametersAreJpegQualityOneHundred) {
  EXPECT_EQ(params, (std::vector<int>{cv::IMWRITE_JPEG_QUALITY, 100}));
  EXPECT_EQ(params, (std::vector<int>{1, 100}));
}

TEST_F(EncodeFaceSnapshotTest, WritesTextTrackIdAndNameIntoItsSlot) {
  const bbox_t crop = make_box(30, 40, 120, 100, 0);
  ASSERT_TRUE(encode(crop, landmarks, 7, 2, JpegEncoder(imencode_jpeg)));

  EXPECT_EQ(buffers.track_id(2), 7);
  EXPECT_EQ(buffers.name(2), "30-30-70-31-50-55_120-100");
  const std::string text = buffers.text(2);
  std::vector<unsigned char> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", frame(cv::Rect(30, 40, 120, 100)), jpeg, params));
  const Base64Alphabet own;
  EXPECT_EQ(text, base64_encode(jpeg.data(), static_cast<int>(jpeg.size()), own));
  EXPECT_EQ(text.size(), (jpeg.size() + 2) / 3 * 4);

  const cv::Mat decoded = decode_snapshot(text);
  ASSERT_FALSE(decoded.empty());
  EXPECT_EQ(decoded.cols, 120);
  EXPECT_EQ(decoded.rows, 100);
  EXPECT_EQ(decoded.type(), CV_8UC3);
  const double mean_error =
      cv::norm(decoded, frame(cv::Rect(30, 40, 120, 100)), cv::NORM_L1) / (120.0 * 100 * 3);
  EXPECT_LT(mean_error, 2.0);

  for (int slot : {0, 1, 3, 4, 5, 6, 7, 8, 9}) EXPECT_TRUE(buffers.untouched(slot)) << slot;
  EXPECT_TRUE(buffers.guards_intact());
}

TEST_F(EncodeFaceSnapshotTest, TheEncoderReadsAViewIntoTheFrame) {
  const bbox_t crop = make_box(31, 17, 97, 83, 0);
  int calls = 0;
  const JpegEncoder watching = [&](const cv::Mat& view, const std::vector<int>& p,
                                   std::vector<unsigned char>& jpeg) {
    ++calls;
    EXPECT_EQ(view.data, frame.ptr(17) + 31 * 3);  // no pixel copied
    EXPECT_EQ(view.step, frame.step);
    EXPECT_EQ(view.size(), cv::Size(97, 83));
    EXPECT_EQ(p, params);
    return imencode_jpeg(view, p, jpeg);
  };
  ASSERT_TRUE(encode(crop, landmarks, 0, 0, watching));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(decode_snapshot(buffers.text(0)).size(), cv::Size(97, 83));
  EXPECT_EQ(buffers.track_id(0), 0);
}

TEST_F(EncodeFaceSnapshotTest, AFailedEncodingWritesNothing) {
  const JpegEncoder refusing = [](const cv::Mat&, const std::vector<int>&,
                                  std::vector<unsigned char>&) { return false; };
  EXPECT_FALSE(encode(make_box(30, 40, 120, 100, 0), landmarks, 5, 0, refusing));
  for (int slot = 0; slot < SnapshotSlotBuffers::kSlotsWithSpare; ++slot)
    EXPECT_TRUE(buffers.untouched(slot)) << slot;
}

TEST_F(EncodeFaceSnapshotTest, FewerThanThreeLandmarksWriteNothingAndEncodeNothing) {
  int calls = 0;
  const JpegEncoder counting = [&](const cv::Mat& view, const std::vector<int>& p,
                                   std::vector<unsigned char>& jpeg) {
    ++calls;
    return imencode_jpeg(view, p, jpeg);
  };
  const auto two_points = landmarks_of({{60, 70}, {100, 70}});
  EXPECT_FALSE(encode(make_box(30, 40, 120, 100, 0), two_points, 5, 0, counting));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(buffers.untouched(0));
}

TEST_F(EncodeFaceSnapshotTest, EncoderErrorsPropagate) {
  const JpegEncoder throwing = [](const cv::Mat&, const std::vector<int>&,
                                  std::vector<unsigned char>&) -> bool {
    throw std::runtime_error("encoder broke");
  };
  EXPECT_THROW(encode(make_box(30, 40, 120, 100, 0), landmarks, 5, 0, throwing),
               std::runtime_error);
  EXPECT_TRUE(buffers.untouched(0));
}

TEST_F(EncodeFaceSnapshotTest, CropTouchingTheFrameCorner) {
  const bbox_t crop = make_box(200, 140, 120, 100, 0);  // ends exactly at 320 x 240
  const auto near_corner = landmarks_of({{250, 180}, {300, 181}, {275, 220}});
  ASSERT_TRUE(encode(crop, near_corner, 3, 8, JpegEncoder(imencode_jpeg)));
  EXPECT_EQ(buffers.name(8), "50-40-100-41-75-80_120-100");
  EXPECT_EQ(decode_snapshot(buffers.text(8)).size(), cv::Size(120, 100));
}

}  // namespace
}  // namespace framelens
