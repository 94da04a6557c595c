// detect on the real yolo-fastest networks, laid out under the library's fixed darknet names:
// through the exported function of the shared library, and through the core against the bare
// detector on the same frame.
//
// On dog.jpg yolo-fastest-1.1 reports the bicycle, the dog and the car as separate objects. The
// larger 1.1-xl variant draws the dog's box so that, shrunk by 15 % of its width, it lies inside
// the bicycle's box: the overlap test then keeps only the first of the two, so the xl network is
// used here for the comparison with the bare detector, not for the list of objects.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detect/detect.h"
#include "detect/detect_output.h"
#include "detect/overlap.h"
#include "framelens/framelens.h"
#include "registry/configuration.h"
#include "support/engine_comparison.h"
#include "support/library_fixture.h"
#include "support/shared_files.h"
#include "testkit/temp_dir.h"

namespace framelens {
namespace {

constexpr unsigned kBicycle = 1;
constexpr unsigned kCar = 2;
constexpr unsigned kTruck = 7;
constexpr unsigned kDog = 16;

using testing::ExportedLibrary;

struct Records {
  Records() : storage(kDetectionRecords), pointers(kDetectionRecords) {
    for (std::size_t i = 0; i < storage.size(); ++i) pointers[i] = &storage[i];
  }
  std::vector<DetectionRecord> storage;
  std::vector<DetectionRecord*> pointers;
};

// Records inside the frame with confidences of at least the threshold, no truck, no track ids,
// and every class of `wanted` present.
void expect_dog_scene(const std::vector<DetectionRecord>& records, int n, const cv::Mat& frame,
                      const std::set<unsigned>& wanted) {
  ASSERT_GT(n, 0);
  std::set<unsigned> classes;
  for (int i = 0; i < n; ++i) {
    const DetectionRecord& r = records[i];
    classes.insert(r.class_id);
    EXPECT_NE(r.class_id, kTruck) << "trucks are reported as cars";
    EXPECT_LE(static_cast<unsigned long long>(r.x) + r.width, static_cast<unsigned>(frame.cols))
        << i;
    EXPECT_LE(static_cast<unsigned long long>(r.y) + r.height, static_cast<unsigned>(frame.rows))
        << i;
    EXPECT_GT(r.width, 0u) << i;
    EXPECT_GT(r.height, 0u) << i;
    EXPECT_GE(r.confidence, 250) << i;
    EXPECT_LE(r.confidence, 1000) << i;
    EXPECT_EQ(r.track_id, 0u) << "no tracking: the detector's own value";
  }
  for (unsigned cls : wanted) EXPECT_EQ(classes.count(cls), 1u) << "class " << cls;
}

TEST(DetectModelTest, ExportedDetectFindsTheBicycleTheDogAndTheCar) {
  FRAMELENS_REQUIRE_SHARED_FILE(cfg, "models/yolo-fastest-1.1.cfg");
  FRAMELENS_REQUIRE_SHARED_FILE(weights, "models/yolo-fastest-1.1.weights");
  FRAMELENS_REQUIRE_SHARED_FILE(image, "media/dog.jpg");
  const cv::Mat frame = cv::imread(image.string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(frame.empty());
  testing::TempDir dir;
  testing::lay_out_darknet(dir.path(), cfg, weights);
  testing::ScopedCurrentDir cwd(dir.path());

  ExportedLibrary library;
  ASSERT_TRUE(library.ready()) << library.error();
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(library.updatecam(21, true, false, false, false, ""), 1);
  Records records;
  const int n = library.detect(frame, 21, records.pointers.data());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "init ImgProcessing yolov4.weights\n");
  expect_dog_scene(records.storage, n, frame, {kBicycle, kDog, kCar});
  EXPECT_EQ(library.initcam(21, false), 1);  // releases the detector before the unload
}

TEST(DetectModelTest, DetectIsTheBareDetectorAfterSuppressionAndFold) {
  FRAMELENS_REQUIRE_SHARED_FILE(cfg, "models/yolo-fastest-1.1-xl.cfg");
  FRAMELENS_REQUIRE_SHARED_FILE(weights, "models/yolo-fastest-1.1-xl.weights");
  FRAMELENS_REQUIRE_SHARED_FILE(image, "media/dog.jpg");
  cv::Mat frame = cv::imread(image.string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(frame.empty());
  cv::resize(frame, frame, cv::Size(1280, 720));
  testing::TempDir dir;
  testing::lay_out_darknet(dir.path(), cfg, weights);
  testing::ScopedCurrentDir cwd(dir.path());

  LibraryState state;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(updatecam(state, 3, true, false, false, false, ""), 1);
  ::testing::internal::GetCapturedStdout();
  Records records;
  const int n = detect(state, frame, 3, records.pointers.data());

  Detector bare(state.darknet_cfg_path, state.darknet_weights_path);
  const std::vector<bbox_t> raw = bare.detect(frame, 0.25f);
  std::vector<bbox_t> expected = suppress_duplicates(raw);
  fold_truck_into_car(expected);
  ASSERT_EQ(n, static_cast<int>(expected.size()));
  for (int i = 0; i < n; ++i) {
    const DetectionRecord want = to_record(expected[i]);
    EXPECT_EQ(records.storage[i].x, want.x) << i;
    EXPECT_EQ(records.storage[i].y, want.y) << i;
    EXPECT_EQ(records.storage[i].width, want.width) << i;
    EXPECT_EQ(records.storage[i].height, want.height) << i;
    EXPECT_EQ(records.storage[i].confidence, want.confidence) << i;
    EXPECT_EQ(records.storage[i].class_id, want.class_id) << i;
  }
  expect_dog_scene(records.storage, n, frame, {kDog, kCar});
  bool truck_found = false;
  for (const bbox_t& b : raw) truck_found = truck_found || b.class_id == kTruck;
  EXPECT_TRUE(truck_found) << "the xl network sees the pickup as a truck as well";
  testing::release_models(state);
}

TEST(DetectModelTest, TrackingOnTheRealNetworkPacksIdsFromTheSecondFrame) {
  FRAMELENS_REQUIRE_SHARED_FILE(cfg, "models/yolo-fastest-1.1-xl.cfg");
  FRAMELENS_REQUIRE_SHARED_FILE(weights, "models/yolo-fastest-1.1-xl.weights");
  FRAMELENS_REQUIRE_SHARED_FILE(image, "media/dog.jpg");
  const cv::Mat frame = cv::imread(image.string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(frame.empty());
  testing::TempDir dir;
  testing::lay_out_darknet(dir.path(), cfg, weights);
  testing::ScopedCurrentDir cwd(dir.path());

  LibraryState state;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(updatecam(state, 4, true, true, false, false, ""), 1);
  Records records;
  EXPECT_EQ(detect(state, frame, 4, records.pointers.data()), 0);  // unseeded flow: nothing
  const int n = detect(state, frame, 4, records.pointers.data());
  const int again = detect(state, frame, 4, records.pointers.data());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "init ImgProcessing yolov4.weights\n");
  ASSERT_GT(n, 0);
  EXPECT_EQ(again, n);
  for (int i = 0; i < again; ++i) {
    const DetectionRecord& r = records.storage[i];
    EXPECT_EQ(r.track_id / kTrackIdsPerClass, r.class_id) << i;
    EXPECT_NE(r.track_id % kTrackIdsPerClass, 0u) << i;
  }
  testing::release_models(state);
}

}  // namespace
}  // namespace framelens
