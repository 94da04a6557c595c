// The darknet detector on real networks: yolo-fastest-1.1-xl on the dog picture, the real cfgs'
// weights sizes, and full-size yolov4 from a weights file of the right size.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/darknet/darknet_cfg.h"
#include "components/darknet/detector.h"
#include "support/shared_files.h"
#include "testkit/temp_dir.h"

namespace framelens {
namespace {

namespace fs = std::filesystem;

constexpr unsigned int kBicycle = 1;
constexpr unsigned int kCar = 2;
constexpr unsigned int kDog = 16;
constexpr unsigned int kTruck = 7;

// Where the objects are in media/dog.jpg (768x576), drawn by hand from the picture.
struct Object {
  const char* name;
  // A box of any class in the set counts as this object, which lets the pickup be reported as a
  // car, a truck or both.
  std::set<unsigned int> classes;
  cv::Rect region;
};
// Each region is given by two opposite corners, not by a corner and a size: the bicycle's is 441
// wide and 285 high.
const Object kObjects[] = {
    {"bicycle", {kBicycle}, cv::Rect(cv::Point(125, 135), cv::Point(566, 420))},
    {"dog", {kDog}, cv::Rect(cv::Point(133, 222), cv::Point(310, 540))},
    {"pickup truck", {kCar, kTruck}, cv::Rect(cv::Point(467, 74), cv::Point(690, 170))},
};

// Intersection over union. Boxes that do not touch give an empty intersection and so 0. Two
// 100x100 boxes shifted by 50 along one side share 5000 of 15000, or 0.33, which would already
// fail the 0.4 asked below. Keeping `inter` a double makes the division a floating-point one.
double iou(const bbox_t& b, const cv::Rect& r) {
  const cv::Rect box(static_cast<int>(b.x), static_cast<int>(b.y), static_cast<int>(b.width),
                     static_cast<int>(b.height));
  const double inter = (box & r).area();
  return inter / (box.area() + r.area() - inter);
}

// Every object is found, and every box of an object's classes lies on that object.
void expect_the_three_objects(const std::vector<bbox_t>& boxes, const cv::Size& frame,
                              const std::string& what) {
  for (const bbox_t& b : boxes) {
    // The limit is fixed here, so callers must detect with a threshold of at least 0.25, and must
    // pass boxes in the coordinates of the 768x576 picture that the regions use.
    EXPECT_GT(b.score, 0.25f) << what;
    EXPECT_LE(b.score, 1.0f) << what;
    EXPECT_LE(b.x + b.width, static_cast<unsigned int>(frame.width)) << what;
    EXPECT_LE(b.y + b.height, static_cast<unsigned int>(frame.height)) << what;
    EXPECT_EQ(b.track_id, 0u) << what;
  }
  for (const Object& object : kObjects) {
    int found = 0;
    for (const bbox_t& b : boxes) {
      // Boxes of classes outside the three objects are ignored, but a stray box of a listed class
      // fails the overlap check even when another box is on the object.
      if (!object.classes.count(b.class_id)) continue;
      ++found;
      EXPECT_GE(iou(b, object.region), 0.4)
          << what << ": " << object.name << " box at " << b.x << "," << b.y << " " << b.width << "x"
          << b.height << " class " << b.class_id << " is not on the " << object.name;
    }
    EXPECT_GE(found, 1) << what << ": no " << object.name;
  }
}

class DetectorModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = testing::shared_file("models/yolo-fastest-1.1-xl.cfg");
    weights = testing::shared_file("models/yolo-fastest-1.1-xl.weights");
    image = testing::shared_file("media/dog.jpg");
    // A skip or a fatal failure in SetUp keeps the test body from running, so the tests can rely
    // on the paths and the frame.
    if (cfg.empty() || weights.empty() || image.empty()) {
      GTEST_SKIP() << "needs models/yolo-fastest-1.1-xl.cfg and .weights and media/dog.jpg in "
                   << testing::shared_dir().string();
    }
    frame = cv::imread(image.string(), cv::IMREAD_COLOR);
    // The hand-drawn regions are valid at this size only.
    ASSERT_EQ(frame.size(), cv::Size(768, 576));
  }
  fs::path cfg, weights, image;
  cv::Mat frame;
};

TEST_F(DetectorModelTest, FindsTheBicycleTheDogAndThePickup) {
  Detector detector(cfg.string(), weights.string());
  expect_the_three_objects(detector.detect(frame, 0.25f), frame.size(), "BGR");
  // The same frame at 1280x720 (another aspect than the network's): boxes scale with it.
  cv::Mat wide;
  cv::resize(frame, wide, cv::Size(1280, 720));
  std::vector<bbox_t> scaled = detector.detect(wide, 0.25f);
  for (bbox_t& b : scaled) {
    // Multiplying first matters with integers: 640 * 768 / 1280 is 384, while 768 / 1280 alone
    // would be 0. Each division rounds down, so a scaled box cannot grow past the picture's edge.
    b.x = b.x * 768 / 1280;
    b.width = b.width * 768 / 1280;
    b.y = b.y * 576 / 720;
    b.height = b.height * 576 / 720;
  }
  expect_the_three_objects(scaled, frame.size(), "1280x720");
}

TEST_F(DetectorModelTest, GreyAndBgraFramesGiveTheSameClasses) {
  Detector detector(cfg.string(), weights.string());
  const std::vector<bbox_t> bgr = detector.detect(frame, 0.25f);
  cv::Mat grey, bgra;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(frame, bgra, cv::COLOR_BGR2BGRA);

  // BGRA carries the same colours: the very same boxes.
  const std::vector<bbox_t> from_bgra = detector.detect(bgra, 0.25f);
  ASSERT_EQ(from_bgra.size(), bgr.size());
  for (std::size_t i = 0; i < bgr.size(); ++i) {
    // Compares the whole record byte for byte, the score included, with no tolerance.
    EXPECT_EQ(std::memcmp(&from_bgra[i], &bgr[i], sizeof(bbox_t)), 0) << "box " << i;
  }
  // Grey loses the colours; the three objects are still found where they are.
  expect_the_three_objects(detector.detect(grey, 0.25f), frame.size(), "grey");
}

TEST_F(DetectorModelTest, ThresholdSelectsByClassScore) {
  Detector detector(cfg.string(), weights.string());
  const std::vector<bbox_t> all = detector.detect(frame, 0.25f);
  const std::vector<bbox_t> strict = detector.detect(frame, 0.9f);
  // Needs at least one box on the picture with a score between the two thresholds; equal counts
  // would mean the threshold had no effect.
  EXPECT_LT(strict.size(), all.size());
  for (const bbox_t& b : strict) EXPECT_GT(b.score, 0.9f);
}

TEST_F(DetectorModelTest, EmptyFrameRaisesImageIsEmpty) {
  Detector detector(cfg.string(), weights.string());
  // Caught by hand because the exact message matters; FAIL covers the case where nothing is
  // thrown. The unsupported 16-bit frame further down is a different error type,
  // std::invalid_argument, which is not a std::runtime_error.
  try {
    detector.detect(cv::Mat(), 0.25f);
    FAIL() << "no error for an empty frame";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Image is empty");
  }
  EXPECT_THROW(detector.detect(cv::Mat(100, 100, CV_16UC3, cv::Scalar(0)), 0.25f),
               std::invalid_argument);
}

TEST_F(DetectorModelTest, TruncatedWeightsAreRefusedWithAClearError) {
  testing::TempDir dir;
  const std::uintmax_t size = fs::file_size(weights);
  const fs::path truncated = dir.path() / "short.weights";
  fs::copy_file(weights, truncated);
  fs::resize_file(truncated, size - 4);  // one float short
  try {
    Detector detector(cfg.string(), truncated.string());
    FAIL() << "a weights file one float short was accepted";
  } catch (const std::runtime_error& e) {
    // The message must state the full size the cfg asks for, which is the size of the untruncated
    // file, and not the size that was found.
    EXPECT_NE(std::string(e.what()).find("the cfg needs " + std::to_string(size)),
              std::string::npos)
        << e.what();
  }
}

TEST(DetectorRealCfgTest, PlansTheWeightsFileSizeOfEachRealCfg) {
  struct Case {
    const char* cfg;
    std::uint64_t bytes;  // header of a version 0.2 file (20 bytes) and 4 bytes a parameter
    int width, height, detection_layers;
  };
  const Case cases[] = {
      {"models/yolo-fastest-1.1-xl.cfg", 3693964, 320, 320, 2},
      {"models/yolo-fastest-1.1.cfg", 1384268, 320, 320, 2},
      {"models/yolov4-tiny.cfg", 24251276, 416, 416, 2},
      {"models/yolov4.cfg", 257717640, 608, 608, 3},
  };
  for (const Case& c : cases) {
    const fs::path path = testing::shared_file(c.cfg);
    // The first missing cfg ends the whole test, including the check of the shipped weights after
    // the loop.
    if (path.empty()) GTEST_SKIP() << "needs " << c.cfg << " in " << testing::shared_dir();
    const DarknetNetwork net = read_darknet_cfg(path.string());
    // For the xl network: 20 + 4 * 923486 = 3693964.
    EXPECT_EQ(20 + 4 * net.parameter_floats, c.bytes) << c.cfg;
    EXPECT_EQ(net.width, c.width) << c.cfg;
    EXPECT_EQ(net.height, c.height) << c.cfg;
    EXPECT_EQ(net.detection_layers, c.detection_layers) << c.cfg;
  }
  // The shipped weights are exactly as large as their cfgs ask.
  for (const char* name : {"models/yolo-fastest-1.1-xl", "models/yolo-fastest-1.1"}) {
    const fs::path cfg = testing::shared_file(std::string(name) + ".cfg");
    const fs::path weights = testing::shared_file(std::string(name) + ".weights");
    if (cfg.empty() || weights.empty()) continue;
    const DarknetNetwork net = read_darknet_cfg(cfg.string());
    EXPECT_NO_THROW(check_darknet_weights_file(net, weights.string())) << name;
    EXPECT_EQ(fs::file_size(weights), 20 + 4 * net.parameter_floats) << name;
  }
}

// A weights file of the given size: a version 0.2.5 header, then zeros (sparse on disk).
void write_zero_weights(const fs::path& path, std::uintmax_t size) {
  {
    // The inner scope closes the stream before the file is resized, so the buffered header is on
    // disk by then. The header is 12 bytes of version and 8 of `seen`, written separately so that
    // no struct padding gets in: 20 in all.
    std::ofstream out(path, std::ios::binary);
    const std::int32_t version[3] = {0, 2, 5};
    const std::uint64_t seen = 0;
    out.write(reinterpret_cast<const char*>(version), sizeof version);
    out.write(reinterpret_cast<const char*>(&seen), sizeof seen);
  }
  fs::resize_file(path, size);
}

TEST(DetectorYolov4Test, FullYolov4LoadsFromAWeightsFileOfTheRightSizeOnly) {
  FRAMELENS_REQUIRE_SHARED_FILE(cfg, "models/yolov4.cfg");
  testing::TempDir dir;
  const fs::path weights = dir.path() / "yolov4.weights";

  // One byte less than the yolov4 size in the table of cfgs above. The second call starts the same
  // file afresh, since opening it for output empties it.
  write_zero_weights(weights, 257717640 - 1);
  EXPECT_THROW(Detector(cfg.string(), weights.string()), std::runtime_error);

  write_zero_weights(weights, 257717640);
  Detector detector(cfg.string(), weights.string());
  // With all parameters zero every score is 0.5 * 0.5: nothing above 0.25, but the three
  // [yolo] outputs are read and decoded.
  const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(40, 90, 160));
  // The comparison with the threshold is strict, so a score of exactly 0.25 is dropped here. At
  // 0.2 the candidates pass, and the loop below has boxes whose edges it can check against the
  // frame.
  EXPECT_TRUE(detector.detect(frame, 0.25f).empty());
  for (const bbox_t& b : detector.detect(frame, 0.2f)) {
    EXPECT_LE(b.x + b.width, 1280u);
    EXPECT_LE(b.y + b.height, 720u);
  }
}

}  // namespace
}  // namespace framelens
