// Base64 text of byte sequences: the RFC 4648 test vectors, padding by length, and the round
// trip of a JPEG file through an independent decoder (the host program's).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/encoding/base64.h"
#include "testkit/face_snapshots.h"

namespace framelens {
namespace {

using testing::base64_decode;

// The alphabet is built on the first call and shared by later ones. The length is passed
// separately, so zero bytes in the string are encoded like any other.
std::string encode(const std::string& bytes) {
  static const Base64Alphabet alphabet;
  return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                       static_cast<int>(bytes.size()), alphabet);
}

// An empty vector may hand over a null pointer here, together with length 0; the n == 0 case below
// does this.
std::string encode(const std::vector<unsigned char>& bytes) {
  static const Base64Alphabet alphabet;
  return base64_encode(bytes.data(), static_cast<int>(bytes.size()), alphabet);
}

TEST(Base64Test, AlphabetIsTheStandardOne) {
  const Base64Alphabet alphabet;
  const std::string expected = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned int i = 0; i < 64; ++i) EXPECT_EQ(alphabet[i], expected[i]) << i;
}

TEST(Base64Test, Rfc4648TestVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) EXPECT_EQ(encode(bytes), text) << bytes;
}

// Each input sets bits so that a wrong shift or mask changes a character. For example, 0xfb 0xff
// splits into 111110, 111111 and 1111 filled up with two zero bits: 62, 63 and 60, or "+/8" and
// one pad. The six-byte input holds the sextets 0 to 7 in order.
TEST(Base64Test, EveryBitOfAGroupLandsInItsSextet) {
  EXPECT_EQ(encode(std::vector<unsigned char>{0xff, 0xff, 0xff}), "////");
  EXPECT_EQ(encode(std::vector<unsigned char>{0x00, 0x00, 0x00}), "AAAA");
  EXPECT_EQ(encode(std::vector<unsigned char>{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(encode(std::vector<unsigned char>{0x80}), "gA==");
  EXPECT_EQ(encode(std::vector<unsigned char>{0x00, 0x10, 0x83, 0x10, 0x51, 0x87}), "ABCDEFGH");
  EXPECT_EQ(encode(std::vector<unsigned char>{0xfc}), "/A==");
  EXPECT_EQ(encode(std::vector<unsigned char>{0x03, 0xf0}), "A/A=");
}

TEST(Base64Test, LengthAndPaddingFollowTheLastGroup) {
  for (int n = 0; n <= 5; ++n) {
    std::vector<unsigned char> bytes;
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<unsigned char>(0xa5 ^ (i * 37)));
    const std::string text = encode(bytes);
    // Integer division rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    EXPECT_EQ(text.size(), static_cast<std::size_t>((n + 2) / 3 * 4)) << n;
    EXPECT_EQ(text.size(), base64_encoded_length(static_cast<std::size_t>(n))) << n;
    const std::size_t pads = text.size() - text.find_last_not_of('=') - 1;
    // The outer remainder turns 3 into 0 when n is a multiple of three; 4 bytes give 2 pads and 5
    // give 1. Empty text has no last character to find, so its count is set to 0 outright.
    EXPECT_EQ(n == 0 ? 0 : pads, static_cast<std::size_t>((3 - n % 3) % 3)) << n;
    // The decoder returns an optional, so a failed decode compares unequal and fails here too.
    EXPECT_EQ(base64_decode(text), bytes) << n;
  }
}

TEST(Base64Test, AllByteValuesRoundTripAtEachPadding) {
  // 255 bytes (a multiple of three) give no pad; one byte more "==", two bytes more "=".
  const std::pair<int, std::string> cases[] = {{255, ""}, {256, "=="}, {257, "="}};
  for (const auto& [n, pad] : cases) {
    std::vector<unsigned char> bytes;
    // 7 is odd, so 256 consecutive values of i give every byte value once, modulo 256. The
    // 255-byte case lacks just one of them, 0xfc.
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<unsigned char>(i * 7 + 3));
    const std::string text = encode(bytes);
    EXPECT_EQ(text.size(), static_cast<std::size_t>((n + 2) / 3 * 4)) << n;
    const std::size_t first_pad = text.find('=');
    // Takes everything from the first '=' to the end, so a pad in the middle of the text would
    // also make the comparison fail.
    const std::string tail = first_pad == std::string::npos ? "" : text.substr(first_pad);
    EXPECT_EQ(tail, pad) << n;
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
    EXPECT_EQ(base64_decode(text), bytes) << n;
  }
}

// The length is a signed int; turned into an unsigned size, -1 would become a huge count. The
// pointer is valid in both calls, so the empty text comes from the length alone.
TEST(Base64Test, NegativeLengthGivesAnEmptyText) {
  const Base64Alphabet alphabet;
  const unsigned char bytes[] = {1, 2, 3};
  EXPECT_EQ(base64_encode(bytes, -1, alphabet), "");
  EXPECT_EQ(base64_encode(bytes, 0, alphabet), "");
}

TEST(Base64Test, JpegFileRoundTripsThroughAnIndependentDecoder) {
  cv::Mat image(97, 131, CV_8UC3);
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      // The cast wraps values over 255: at x = 130 the first channel is 260, stored as 4.
      image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 2), static_cast<uchar>(y * 2),
                                            static_cast<uchar>((x + y) % 256));
    }
  }
  cv::circle(image, {60, 50}, 30, {10, 200, 30}, -1);
  std::vector<unsigned char> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 100}));
  const std::string text = encode(jpeg);
  EXPECT_EQ(text.size(), (jpeg.size() + 2) / 3 * 4);
  const auto decoded = base64_decode(text);
  // Must hold before the optional is dereferenced below.
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, jpeg);
  const cv::Mat back = cv::imdecode(*decoded, cv::IMREAD_COLOR);
  ASSERT_FALSE(back.empty());
  // Only the size is compared, because JPEG is lossy and the pixels need not match; the byte
  // comparison above is the exact check.
  EXPECT_EQ(back.size(), image.size());
}

// The tests above use this decoder as their reference, so it has to be strict: a lenient one would
// hide encoder mistakes. "Zh==" differs from "Zg==" only in bits that decoding drops, and would
// otherwise also give 'f'.
TEST(Base64Test, TestDecoderRejectsMalformedText) {
  EXPECT_FALSE(base64_decode("Zg=").has_value());       // not a multiple of four
  EXPECT_FALSE(base64_decode("Zg=a").has_value());      // pad inside the text
  EXPECT_FALSE(base64_decode("Z*==").has_value());      // foreign character
  EXPECT_FALSE(base64_decode("Zh==").has_value());      // pad bits not zero
  EXPECT_FALSE(base64_decode("Zm9=Zm9v").has_value());  // pad before the last group
  EXPECT_EQ(base64_decode("Zg=="), (std::vector<unsigned char>{'f'}));
}

}  // namespace
}  // namespace framelens
