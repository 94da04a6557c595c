// The host's side of face snapshots: buffer sizes, base64, names and placing a snapshot.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "client/face_snapshots.h"
#include "support/program_runner.h"

namespace framelens::app {
namespace {

// Checks the host's helpers for face snapshots, from the text a snapshot arrives in to its place
// in the frame. Base64 text must decode to the exact bytes or be refused whole, and a snapshot's
// name must give three landmarks and a size. The buffer tests tie the text capacity to an upper
// bound on JPEG size and read the slots back as the host would. The last tests cut crops from a
// textured frame, pass them through JPEG and expect locate_crop to return the same rectangle, or
// nothing for an image that does not belong.
std::string as_text(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64Decode, FollowsTheRfcExamples) {
  const std::pair<const char*, const char*> examples[] = {{"", ""},
                                                          {"Zg==", "f"},
                                                          {"Zm8=", "fo"},
                                                          {"Zm9v", "foo"},
                                                          {"Zm9vYg==", "foob"},
                                                          {"Zm9vYmE=", "fooba"},
                                                          {"Zm9vYmFy", "foobar"}};
  for (const auto& [text, bytes] : examples) {
    const auto decoded = base64_decode(text);
    // The empty text must also give a value: it decodes to no bytes, which is different from a
    // failed decode.
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(as_text(*decoded), bytes) << text;
  }
}

TEST(Base64Decode, DecodesEveryByteValue) {
  // "AAECAwQF...": bytes 0 to 5 and 250 to 255 in the standard alphabet.
  const auto low = base64_decode("AAECAwQF");
  ASSERT_TRUE(low);
  EXPECT_EQ(*low, (std::vector<unsigned char>{0, 1, 2, 3, 4, 5}));
  // This text uses both '+' and '/', the two characters that differ in the URL-safe alphabet.
  const auto high = base64_decode("+vv8/f7/");
  ASSERT_TRUE(high);
  EXPECT_EQ(*high, (std::vector<unsigned char>{250, 251, 252, 253, 254, 255}));
}

// The cases cover lengths that are no multiple of four, a line break or space, the URL-safe '-'
// and '_', three padding signs, and padding before the end, as in "Zg==Zm9v".
TEST(Base64Decode, RejectsWhatIsNotBase64) {
  for (const char* text :
       {"Zg=", "Zm9", "Zm9v\n", "Zm-v", "Zm_v", "Z===", "Zg==Zm9v", "=Zm9", "Zm9v YmFy"}) {
    EXPECT_FALSE(base64_decode(text)) << text;
  }
}

TEST(Base64Decode, DecodesALongTextGroupByGroup) {
  // Texts of a snapshot's length: every group decodes to its three bytes, in order.
  std::string text;
  std::vector<unsigned char> bytes;
  // 5000 rounds of 16 characters make 80000 characters for 60000 bytes. The tails then end the
  // text with no, two and one padding signs.
  for (int k = 0; k < 5000; ++k) {
    text += "AAECAwQF+vv8/f7/";
    bytes.insert(bytes.end(), {0, 1, 2, 3, 4, 5, 250, 251, 252, 253, 254, 255});
  }
  for (const auto& [tail, tail_bytes] : {std::pair<std::string, std::vector<unsigned char>>{"", {}},
                                         {"Zg==", {'f'}},
                                         {"Zm8=", {'f', 'o'}}}) {
    std::vector<unsigned char> expected = bytes;
    expected.insert(expected.end(), tail_bytes.begin(), tail_bytes.end());
    const auto decoded = base64_decode(text + tail);
    ASSERT_TRUE(decoded) << tail;
    EXPECT_EQ(*decoded, expected) << tail;
  }
}

TEST(Base64Decode, RejectsAForeignByteAnywhereInALongText) {
  // 400 characters are 100 full groups, so the text is valid without padding and a single replaced
  // byte is the sole reason for a refusal.
  const std::string valid(400, 'Q');
  ASSERT_TRUE(base64_decode(valid));
  for (const char foreign : {'=', '-', '_', ' ', '\n', '\0', '\x80', '\xff'}) {
    for (std::size_t position = 0; position < valid.size(); ++position) {
      // '=' in the last place is padding: "...QQQ=" is the text of valid bytes.
      if (foreign == '=' && position + 1 == valid.size()) continue;
      // A std::string keeps its length when a zero byte is put in, so decoding must refuse that
      // byte and not take it for the end of the text.
      std::string text = valid;
      text[position] = foreign;
      EXPECT_FALSE(base64_decode(text)) << static_cast<int>(foreign) << " at " << position;
    }
  }
}

TEST(SnapshotName, ParsesLandmarksAndSize) {
  const auto name = parse_snapshot_name("40-45-80-44-60-70_120-160");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->landmarks[0], cv::Point(40, 45));
  EXPECT_EQ(name->landmarks[1], cv::Point(80, 44));
  EXPECT_EQ(name->landmarks[2], cv::Point(60, 70));
  EXPECT_EQ(name->width, 120);
  EXPECT_EQ(name->height, 160);
}

TEST(SnapshotName, NegativeOffsetsFollowTheSeparator) {
  // A '-' after a number separates and the next one is a sign: "-3--5-10" reads as -3, then -5,
  // then 10.
  const auto name = parse_snapshot_name("-3--5-10-4--1-20_64-80");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->landmarks[0], cv::Point(-3, -5));
  EXPECT_EQ(name->landmarks[1], cv::Point(10, 4));
  EXPECT_EQ(name->landmarks[2], cv::Point(-1, 20));
  EXPECT_EQ(name->width, 64);
}

TEST(SnapshotName, RejectsOtherForms) {
  // Refused are a missing '_', five landmark numbers, a trailing ".jpg", a letter, and a height
  // too large for a 32-bit int.
  for (const char* text :
       {"", "40-45-80-44-60-70-120-160", "40-45-80-44-60_120-160", "40-45-80-44-60-70_120-160.jpg",
        "a-45-80-44-60-70_120-160", "40-45-80-44-60-70_120-99999999999"}) {
    EXPECT_FALSE(parse_snapshot_name(text)) << text;
  }
}

TEST(SnapshotName, FileNamesEndInTheLibrarysName) {
  EXPECT_EQ(snapshot_file_name(2, 17, 3, "1-2-3-4-5-6_70-80"),
            "camera2_frame000017_slot3_1-2-3-4-5-6_70-80.jpg");
}

TEST(SnapshotBuffers, TextCapacityHoldsTheBase64OfTheJpegBound) {
  const std::size_t jpeg = jpeg_size_bound(640, 480);
  // Base64 turns each started group of 3 bytes into 4 characters, and one more is for the closing
  // zero. A bound of 7 bytes would give 4 * 3 + 1 = 13.
  EXPECT_EQ(snapshot_text_capacity(640, 480), 4 * ((jpeg + 2) / 3) + 1);
  // At least the 3 bytes per pixel of the raw crop, whatever the size.
  for (const auto& [w, h] : {std::pair{1, 1}, {17, 33}, {640, 480}, {1920, 1080}}) {
    EXPECT_GE(jpeg_size_bound(w, h), static_cast<std::size_t>(w) * h * 3) << w << "x" << h;
  }
}

TEST(SnapshotBuffers, BoundCoversQuality100JpegsOfNoise) {
  // Noise is the hardest content for JPEG; the library encodes at quality 100.
  cv::RNG random(7);
  for (const auto& [w, h] : {std::pair{1, 1}, {7, 5}, {16, 16}, {33, 47}, {200, 150}, {640, 480}}) {
    cv::Mat noise(h, w, CV_8UC3);
    // The upper limit of a uniform fill is exclusive, so 256 lets the noise take all values from 0
    // to 255. The fixed seed repeats the same noise in every run.
    random.fill(noise, cv::RNG::UNIFORM, 0, 256);
    std::vector<unsigned char> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", noise, jpeg, {cv::IMWRITE_JPEG_QUALITY, 100}));
    EXPECT_LT(jpeg.size(), jpeg_size_bound(w, h)) << w << "x" << h;
  }
}

TEST(SnapshotBuffers, SlotsGrowWithTheFrameAndReadBackBounded) {
  FaceSlots slots;
  EXPECT_EQ(slots.text_capacity(), 0u);
  slots.ensure_capacity(64, 48);
  const std::size_t small = slots.text_capacity();
  EXPECT_EQ(small, snapshot_text_capacity(64, 48));
  slots.ensure_capacity(32, 24);
  EXPECT_EQ(slots.text_capacity(), small);  // never shrinks
  slots.ensure_capacity(640, 480);
  EXPECT_GT(slots.text_capacity(), small);
  // The slots are cleared after the last growth, so the loop below can expect empty texts and
  // names in the final buffers.
  slots.clear();
  for (int j = 0; j < kFaceSlots; ++j) {
    ASSERT_NE(slots.texts()[j], nullptr);
    ASSERT_NE(slots.names()[j], nullptr);
    EXPECT_TRUE(slots.text(j).empty());
    EXPECT_TRUE(slots.name(j).empty());
  }
  std::snprintf(slots.names()[4], kSnapshotNameCapacity, "%s", "1-2-3-4-5-6_7-8");
  std::snprintf(slots.texts()[4], slots.text_capacity(), "%s", "Zm9v");
  slots.track_ids()[4] = 12;
  EXPECT_EQ(slots.name(4), "1-2-3-4-5-6_7-8");
  EXPECT_EQ(slots.text(4), "Zm9v");
  EXPECT_EQ(slots.track_id(4), 12);
  // A name without its zero byte reads as the whole buffer, never beyond.
  std::memset(slots.names()[5], '7', kSnapshotNameCapacity);
  EXPECT_EQ(slots.name(5).size(), kSnapshotNameCapacity);
}

// Even at quality 100 JPEG is lossy, so the result differs slightly from the cut pixels and
// locate_crop has to find a near match, not an identical one.
cv::Mat through_jpeg(const cv::Mat& image) {
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 100});
  return cv::imdecode(jpeg, cv::IMREAD_COLOR);
}

TEST(LocateCrop, FindsTheSnapshotWhereItWasCut) {
  const cv::Mat frame = testing::textured_frame(480, 270, 3);
  // The crops lie inside the frame, in its top left corner, and in its bottom right corner (380 +
  // 100 = 480, 150 + 120 = 270); the last two are very small and nearly as large as the frame.
  for (const cv::Rect& crop :
       {cv::Rect(37, 21, 60, 70), cv::Rect(0, 0, 100, 120), cv::Rect(380, 150, 100, 120),
        cv::Rect(200, 100, 12, 9), cv::Rect(5, 3, 470, 260)}) {
    const auto found = locate_crop(frame, through_jpeg(frame(crop)));
    ASSERT_TRUE(found) << crop;
    EXPECT_EQ(*found, crop);
  }
  EXPECT_EQ(locate_crop(frame, through_jpeg(frame)), cv::Rect(0, 0, 480, 270));
}

TEST(LocateCrop, NothingForAForeignOrOversizedSnapshot) {
  const cv::Mat frame = testing::textured_frame(320, 240, 1);
  // The noise fits inside the frame, so it must be refused for its content. The next image is one
  // row taller than the 240 of the frame, and the last is empty.
  cv::Mat foreign(80, 60, CV_8UC3);
  cv::RNG(3).fill(foreign, cv::RNG::UNIFORM, 0, 256);
  EXPECT_FALSE(locate_crop(frame, foreign));
  EXPECT_FALSE(locate_crop(frame, cv::Mat(241, 10, CV_8UC3, cv::Scalar::all(0))));
  EXPECT_FALSE(locate_crop(frame, cv::Mat()));
}

}  // namespace
}  // namespace framelens::app
