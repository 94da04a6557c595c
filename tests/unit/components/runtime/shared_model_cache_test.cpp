// The model cache: pools shared by key, keys from the files on disk, pool capacities; and
// cameras whose models come from the same files sharing one pool of loaded networks through it,
// while each keeps its own detector object, track history and flags. The networks here are tiny
// ones written by the tests: a darknet cfg with weights of the right size, and a hand-made ONNX
// graph in the YOLOv6 layout.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "components/darknet/darknet_backend.h"
#include "components/darknet/darknet_cfg.h"
#include "components/darknet/detector.h"
#include "components/runtime/shared_model_cache.h"
#include "components/yolov6/yolov6.h"
#include "components/yolov6/yolov6_onnx_backend.h"
#include "framelens/framelens.h"
#include "registry/configuration.h"
#include "support/backend_pool.h"
#include "support/counting_factory.h"
#include "support/library_fixture.h"
#include "support/onnx_graph_writer.h"
#include "testkit/temp_dir.h"

namespace framelens {
namespace {

namespace fs = std::filesystem;
using testing::BackendPool;
using testing::CountingFactory;
using testing::LibraryTest;
using testing::Net;

// A one-layer YOLO: a 1x1 convolution of the 32x32 input into one anchor of `classes` classes,
// then the [yolo] layer. Every cell is a candidate, so random weights give boxes that depend on
// the frame.
std::string tiny_darknet_cfg(int classes) {
  return "[net]\nwidth=32\nheight=32\nchannels=3\n\n[convolutional]\nfilters=" +
         std::to_string(5 + classes) +
         "\nsize=1\nstride=1\npad=0\nactivation=linear\n\n[yolo]\nmask=0\nanchors=6,6\nclasses=" +
         std::to_string(classes) + "\nnum=1\n";
}

// Weights of the right size for the cfg: format 0.2 header, then values from `seed`. The
// convolution's biases come first; the objectness bias is made large, so that every cell is an
// object and the class scores, which follow the frame, decide which boxes pass.
std::string tiny_darknet_weights(const std::string& cfg, unsigned seed) {
  const DarknetNetwork plan = parse_darknet_cfg(cfg);
  std::string bytes(20, '\0');
  const std::int32_t version[3] = {0, 2, 0};
  std::memcpy(bytes.data(), version, sizeof version);
  std::mt19937 random(seed);
  std::normal_distribution<float> value(0.0f, 2.0f);
  for (std::uint64_t i = 0; i < plan.parameter_floats; ++i) {
    const float v = i == 4 ? 6.0f : value(random);
    bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  return bytes;
}

// A tiny darknet network under the fixed darknet file names in `dir`.
void write_tiny_darknet(const fs::path& dir, int classes, unsigned seed) {
  const std::string cfg = tiny_darknet_cfg(classes);
  testing::write_file(dir / kDarknetCfgFile, cfg);
  testing::write_file(dir / kDarknetWeightsFile, tiny_darknet_weights(cfg, seed));
}

// YOLOv6 layout by hand: the input [1,3,34,50] times 255 read as 60 rows of 85 values, so the
// frame's pixels are the rows.
std::string tiny_yolov6_model() {
  return testing::onnx_reshape_model(34, 50, {1, 60, 85}, testing::fixed_dims({1, 60, 85}), 255.0f);
}

cv::Mat random_frame(cv::Size size, unsigned seed) {
  cv::Mat frame(size, CV_8UC3);
  cv::theRNG().state = seed;
  cv::randu(frame, 0, 256);
  return frame;
}

bool same_boxes(const std::vector<bbox_t>& a, const std::vector<bbox_t>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].width != b[i].width ||
        a[i].height != b[i].height || a[i].class_id != b[i].class_id || a[i].score != b[i].score ||
        a[i].track_id != b[i].track_id) {
      return false;
    }
  }
  return true;
}

bool same_boxes(const std::vector<Boxf>& a, const std::vector<Boxf>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].x1 != b[i].x1 || a[i].y1 != b[i].y1 || a[i].x2 != b[i].x2 || a[i].y2 != b[i].y2 ||
        a[i].score != b[i].score || a[i].label != b[i].label || a[i].valid != b[i].valid) {
      return false;
    }
  }
  return true;
}

class SharedNetworksTest : public LibraryTest {
 protected:
  SharedNetworksTest() {
    write_tiny_darknet(first_.path(), 2, 1);
    write_tiny_darknet(second_.path(), 2, 2);
  }

  std::string cfg(const testing::TempDir& dir) const {
    return (dir.path() / kDarknetCfgFile).string();
  }
  std::string weights(const testing::TempDir& dir) const {
    return (dir.path() / kDarknetWeightsFile).string();
  }

  int update(int id, bool det, bool face, bool park, const char* folder = "") {
    return captured_updatecam(id, det, false, face, park, folder);
  }
  int init(int id, bool det) { return captured_initcam(id, det); }

  testing::TempDir first_;
  testing::TempDir second_;
};

TEST_F(SharedNetworksTest, DetectorsOfTheSameFilesShareOnePool) {
  SharedModelCache cache(2);
  DarknetBackend a(cfg(first_), weights(first_), InferenceTarget::cpu(), &cache);
  DarknetBackend b(cfg(first_), weights(first_), InferenceTarget::cpu(), &cache);
  EXPECT_EQ(BackendPool::of(a), BackendPool::of(b));
  EXPECT_EQ(BackendPool::of(a)->capacity(), 2u);
  EXPECT_EQ(BackendPool::of(a)->created(), 1u) << "the second detector loads nothing";
  EXPECT_EQ(cache.live_pools(), 1u);

  // The same files reached by another path are the same network.
  const std::string roundabout = (first_.path() / "cfg" / ".." / kDarknetWeightsFile).string();
  DarknetBackend c(cfg(first_), roundabout, InferenceTarget::cpu(), &cache);
  EXPECT_EQ(BackendPool::of(c), BackendPool::of(a));

  DarknetBackend other(cfg(second_), weights(second_), InferenceTarget::cpu(), &cache);
  EXPECT_NE(BackendPool::of(other), BackendPool::of(a));
  EXPECT_EQ(cache.live_pools(), 2u);

  DarknetBackend alone(cfg(first_), weights(first_), InferenceTarget::cpu());
  EXPECT_NE(BackendPool::of(alone), BackendPool::of(a))
      << "without a cache a detector loads its own network";
  EXPECT_EQ(BackendPool::of(alone)->capacity(), 1u);
  EXPECT_EQ(cache.live_pools(), 2u);

  // Shared or not, the network gives the same boxes.
  const cv::Mat frame = random_frame({64, 48}, 5);
  const std::vector<bbox_t> expected = alone.detect(frame, 0.25f);
  EXPECT_FALSE(expected.empty());
  EXPECT_TRUE(same_boxes(a.detect(frame, 0.25f), expected));
  EXPECT_TRUE(same_boxes(b.detect(frame, 0.25f), expected));
  EXPECT_FALSE(same_boxes(other.detect(frame, 0.25f), expected)) << "other weights, other boxes";
}

TEST_F(SharedNetworksTest, TheLastDetectorReleasedFreesThePool) {
  SharedModelCache cache(2);
  auto a = std::make_unique<Detector>(cfg(first_), weights(first_), 0, 1, InferenceTarget::cpu(),
                                      &cache);
  auto b = std::make_unique<Detector>(cfg(first_), weights(first_), 0, 1, InferenceTarget::cpu(),
                                      &cache);
  EXPECT_EQ(cache.live_pools(), 1u);
  a.reset();
  EXPECT_EQ(cache.live_pools(), 1u);
  b.reset();
  EXPECT_EQ(cache.live_pools(), 0u);
}

TEST_F(SharedNetworksTest, FilesChangedOnDiskAreLoadedAfresh) {
  SharedModelCache cache(2);
  DarknetBackend before(cfg(first_), weights(first_), InferenceTarget::cpu(), &cache);
  const cv::Mat frame = random_frame({64, 48}, 9);
  const std::vector<bbox_t> old_boxes = before.detect(frame, 0.25f);

  // New weights of the same size, with a clearly later modification time.
  const fs::path file = weights(first_);
  const auto was = fs::last_write_time(file);
  testing::write_file(file, tiny_darknet_weights(tiny_darknet_cfg(2), 3));
  fs::last_write_time(file, was + std::chrono::seconds(2));

  DarknetBackend after(cfg(first_), weights(first_), InferenceTarget::cpu(), &cache);
  EXPECT_NE(BackendPool::of(after), BackendPool::of(before));
  EXPECT_EQ(cache.live_pools(), 2u);
  EXPECT_FALSE(same_boxes(after.detect(frame, 0.25f), old_boxes));

  // The old pool does not grow from the changed files: with its one instance busy, a call
  // waits for it rather than loading the new weights into the old pool.
  std::vector<bbox_t> waited;
  {
    InstancePool<DarknetInstance>::Lease busy = BackendPool::of(before)->acquire();
    std::thread call([&] { waited = before.detect(frame, 0.25f); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(BackendPool::of(before)->created(), 1u);
    { auto returned = std::move(busy); }
    call.join();
  }
  EXPECT_TRUE(same_boxes(waited, old_boxes));
  EXPECT_EQ(BackendPool::of(before)->created(), 1u);
}

TEST_F(SharedNetworksTest, CamerasThroughUpdatecamShareUntilInitcamReleasesThem) {
  {
    testing::ScopedCurrentDir in(first_.path());
    EXPECT_EQ(update(1, true, false, false), 1);
    EXPECT_EQ(output, "init ImgProcessing yolov4.weights\n");
    EXPECT_EQ(update(2, true, false, false), 1);
    EXPECT_EQ(output, "init ImgProcessing yolov4.weights\n") << "each camera logs its own load";
  }
  EXPECT_EQ(state.model_cache.live_pools(), 1u);
  EXPECT_NE(state.registry.at(1).objects.model, state.registry.at(2).objects.model)
      << "each camera has its own Detector";
  {
    // The same fixed names in another directory are other files: a network of their own.
    testing::ScopedCurrentDir in(second_.path());
    EXPECT_EQ(update(3, true, false, false), 1);
    EXPECT_EQ(output, "init ImgProcessing yolov4.weights\n");
  }
  EXPECT_EQ(state.model_cache.live_pools(), 2u);

  EXPECT_EQ(init(1, false), 1);
  EXPECT_FALSE(state.registry.at(1).objects.loaded);
  EXPECT_EQ(state.model_cache.live_pools(), 2u) << "camera 2 still uses the shared network";
  EXPECT_EQ(init(2, false), 1);
  EXPECT_EQ(state.model_cache.live_pools(), 1u) << "the last camera released frees the network";
  EXPECT_EQ(output, "");

  testing::ScopedCurrentDir in(first_.path());
  EXPECT_EQ(update(2, true, false, false), 1);
  EXPECT_EQ(output, "init ImgProcessing yolov4.weights\n");
  EXPECT_TRUE(state.registry.at(2).objects.loaded);
  EXPECT_EQ(state.model_cache.live_pools(), 2u);
}

TEST_F(SharedNetworksTest, AFailedLoadLeavesTheSharedNetworkAloneAndIsRetried) {
  testing::TempDir broken;
  const std::string cfg_text = tiny_darknet_cfg(2);
  testing::write_file(broken.path() / kDarknetCfgFile, cfg_text);
  testing::write_file(broken.path() / kDarknetWeightsFile,
                      tiny_darknet_weights(cfg_text, 1).substr(0, 40));
  {
    testing::ScopedCurrentDir in(first_.path());
    ASSERT_EQ(update(1, true, false, false), 1);
  }
  {
    testing::ScopedCurrentDir in(broken.path());
    EXPECT_EQ(update(2, true, false, false), -1);
    EXPECT_EQ(output, "init ImgProcessing yolov4.weights\nerror updatecam \n");
    EXPECT_FALSE(state.registry.at(2).objects.loaded);
    EXPECT_EQ(state.registry.at(2).objects.model, nullptr);
    EXPECT_EQ(state.model_cache.live_pools(), 1u);
  }
  testing::ScopedCurrentDir in(first_.path());
  EXPECT_EQ(update(2, true, false, false), 1);
  EXPECT_EQ(output, "init ImgProcessing yolov4.weights\n");
  EXPECT_EQ(state.model_cache.live_pools(), 1u);
}

TEST_F(SharedNetworksTest, ParkingModelsOfOneFolderAreShared) {
  testing::TempDir other;
  testing::write_file(first_.path() / kParkingModelFile, tiny_yolov6_model());
  testing::write_file(other.path() / kParkingModelFile, tiny_yolov6_model());
  const std::string folder = first_.path().string() + "/";
  const std::string other_folder = other.path().string() + "/";

  EXPECT_EQ(update(1, false, false, true, folder.c_str()), 1);
  EXPECT_EQ(output, "model path " + folder + "parking_lot.onnx\n");
  EXPECT_EQ(update(2, false, false, true, folder.c_str()), 1);
  EXPECT_EQ(output, "model path " + folder + "parking_lot.onnx\n");
  EXPECT_EQ(state.model_cache.live_pools(), 1u);
  EXPECT_EQ(update(3, false, false, true, other_folder.c_str()), 1);
  EXPECT_EQ(state.model_cache.live_pools(), 2u);
  EXPECT_TRUE(state.registry.at(3).parking.loaded);

  // A missing file fails as before and is retried by the next call.
  testing::TempDir empty;
  const std::string empty_folder = empty.path().string() + "/";
  EXPECT_EQ(update(4, false, false, true, empty_folder.c_str()), -1);
  EXPECT_EQ(output, "model path " + empty_folder + "parking_lot.onnx\nerror updatecam \n");
  EXPECT_EQ(state.model_cache.live_pools(), 2u);
  testing::write_file(empty.path() / kParkingModelFile, tiny_yolov6_model());
  EXPECT_EQ(update(4, false, false, true, empty_folder.c_str()), 1);
  EXPECT_EQ(state.model_cache.live_pools(), 3u);
}

TEST_F(SharedNetworksTest, TrackIdsStayPerCamera) {
  SharedModelCache cache(2);
  Detector a(cfg(first_), weights(first_), 0, 1, InferenceTarget::cpu(), &cache);
  Detector b(cfg(first_), weights(first_), 0, 1, InferenceTarget::cpu(), &cache);
  ASSERT_EQ(cache.live_pools(), 1u);

  // Two objects of one class far apart: p and q.
  const bbox_t p = testing::make_box(10, 10, 20, 20, 0);
  const bbox_t q = testing::make_box(500, 300, 20, 20, 0);
  const auto ids = [](const std::vector<bbox_t>& boxes) {
    std::vector<unsigned int> found;
    for (const bbox_t& box : boxes) found.push_back(box.track_id);
    return found;
  };
  EXPECT_EQ(ids(a.tracking_id({p, q})), (std::vector<unsigned int>{1, 2}));
  // b numbers from 1 on its own and does not see a's story.
  EXPECT_EQ(ids(b.tracking_id({q})), (std::vector<unsigned int>{1}));
  EXPECT_EQ(ids(a.tracking_id({q})), (std::vector<unsigned int>{2}));
  EXPECT_EQ(ids(b.tracking_id({p})), (std::vector<unsigned int>{2}));
  EXPECT_EQ(ids(b.tracking_id({q})), (std::vector<unsigned int>{1}));

  // Detections in between, on the shared network, change neither story.
  const cv::Mat frame = random_frame({64, 48}, 11);
  EXPECT_FALSE(a.detect(frame, 0.25f).empty());
  EXPECT_FALSE(b.detect(frame, 0.25f).empty());
  EXPECT_EQ(ids(a.tracking_id({p})), (std::vector<unsigned int>{1}));
  EXPECT_EQ(ids(b.tracking_id({p})), (std::vector<unsigned int>{2}));
}

TEST_F(SharedNetworksTest, ConcurrentDetectionsOfTwoCamerasGiveTheSingleThreadedResults) {
  SharedModelCache cache(2);
  Detector a(cfg(first_), weights(first_), 0, 1, InferenceTarget::cpu(), &cache);
  Detector b(cfg(first_), weights(first_), 0, 1, InferenceTarget::cpu(), &cache);
  const cv::Mat frames[2] = {random_frame({640, 360}, 21), random_frame({320, 240}, 22)};
  Detector* detectors[2] = {&a, &b};
  std::vector<bbox_t> expected[2];
  for (int i = 0; i < 2; ++i) {
    expected[i] = detectors[i]->detect(frames[i], 0.25f);
    ASSERT_FALSE(expected[i].empty());
  }
  ASSERT_FALSE(same_boxes(expected[0], expected[1]));

  std::atomic<int> wrong[2] = {0, 0};
  std::vector<std::thread> cameras;
  for (int i = 0; i < 2; ++i) {
    cameras.emplace_back([&, i] {
      for (int call = 0; call < 60; ++call) {
        if (!same_boxes(detectors[i]->detect(frames[i], 0.25f), expected[i])) ++wrong[i];
      }
    });
  }
  for (std::thread& camera : cameras) camera.join();
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(wrong[1], 0);
  EXPECT_LE(cache.live_pools(), 1u);
}

TEST_F(SharedNetworksTest, ConcurrentParkingDetectionsShareOnePoolCorrectly) {
  const fs::path file = first_.path() / kParkingModelFile;
  testing::write_file(file, tiny_yolov6_model());
  SharedModelCache cache(3);
  YOLOv6 a(file.string(), 1, InferenceTarget::cpu(), &cache);
  YOLOv6 b(file.string(), 1, InferenceTarget::cpu(), &cache);
  YOLOv6 c(file.string(), 1, InferenceTarget::cpu(), &cache);
  EXPECT_EQ(cache.live_pools(), 1u);
  YOLOv6* cameras[3] = {&a, &b, &c};

  // Frames whose pixels spell a few boxes: the rows of the hand-made model.
  cv::Mat frames[3];
  std::vector<Boxf> expected[3];
  for (int i = 0; i < 3; ++i) {
    frames[i] = cv::Mat(34, 50, CV_8UC3, cv::Scalar::all(0));
    for (int box = 0; box <= i; ++box) {
      // Row `box` lies in the R plane (the frame's third channel), 85 values from 85 * box.
      const int values[8] = {5 + 12 * box + 2 * i, 10 + 3 * i, 8, 6, 1, 0, 0, 1};
      for (int v = 0; v < 8; ++v) {
        const int at = 85 * box + v;
        frames[i].at<cv::Vec3b>(at / 50, at % 50)[2] = static_cast<unsigned char>(values[v]);
      }
    }
    cameras[i]->detect(frames[i], expected[i], 0.5f, 0.45f, 100, 2);
    ASSERT_EQ(expected[i].size(), static_cast<std::size_t>(i + 1));
  }

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      for (int call = 0; call < 200; ++call) {
        std::vector<Boxf> found;
        cameras[i]->detect(frames[i], found, 0.5f, 0.45f, 100, 2);
        if (!same_boxes(found, expected[i])) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// The cache itself: one pool per key while anyone holds it, keys that follow the files, and the
// pool capacity chosen from the cores, OpenCV's threads and the model size.
TEST(SharedModelCacheTest, SameKeySharesAPoolUntilTheLastUserGoes) {
  SharedModelCache cache(2);
  CountingFactory factory;
  auto a = cache.pool<Net>("weights-a", factory.make());
  auto b = cache.pool<Net>("weights-a", factory.make());
  auto c = cache.pool<Net>("weights-b", factory.make());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(*factory.made, 2);
  EXPECT_EQ(cache.live_pools(), 2u);
  EXPECT_EQ(cache.live_instances(), 2u);
  EXPECT_EQ(a->capacity(), 2u);
  {
    auto first = a->acquire();
    auto second = b->acquire();  // the same pool grows
    EXPECT_EQ(cache.live_instances(), 3u);
  }

  a.reset();
  b.reset();
  EXPECT_EQ(cache.live_pools(), 1u);
  EXPECT_EQ(cache.live_instances(), 1u);
  auto again = cache.pool<Net>("weights-a", factory.make());
  EXPECT_EQ(*factory.made, 4) << "a released pool is loaded afresh";
}

TEST(SharedModelCacheTest, FilesKeyFollowsTheFileOnDisk) {
  testing::TempDir dir;
  const auto file = dir.path() / "model.onnx";
  testing::write_file(file, "abc");
  const std::string key = model_files_key({file.string()});
  EXPECT_EQ(model_files_key({(dir.path() / "." / "model.onnx").string()}), key);
  testing::write_file(file, "abcd");
  EXPECT_NE(model_files_key({file.string()}), key);
  EXPECT_THROW(model_files_key({(dir.path() / "missing").string()}), std::runtime_error);
}

TEST(SharedModelCacheTest, DefaultCapacityIsAtLeastOne) {
  EXPECT_GE(default_pool_capacity(), 1u);
  EXPECT_GE(default_pool_capacity(std::uintmax_t{1} << 40), 1u);
}

TEST(SharedModelCacheTest, CapacityFollowsTheCoresTheThreadsAndTheModelSize) {
  constexpr std::uintmax_t kMb = 1 << 20;
  // Small networks: one for every camera calling at once, within the budget and the cap, on
  // any number of cores and whatever OpenCV's thread count.
  EXPECT_EQ(pool_capacity_for(4 * kMb, 15, 15), kMostPoolInstances);
  EXPECT_EQ(pool_capacity_for(4 * kMb, 15, 1), kMostPoolInstances);
  EXPECT_EQ(pool_capacity_for(4 * kMb, 2, 2), kMostPoolInstances);
  EXPECT_EQ(pool_capacity_for(64 * kMb, 2, 2), 32u) << "the budget, before the cap";
  EXPECT_EQ(pool_capacity_for(64 * kMb + 1, 15, 15), 15u) << "large: no more than the cores";
  EXPECT_EQ(pool_capacity_for(4 * kMb, 0, 0), kMostPoolInstances);
  EXPECT_EQ(pool_capacity_for(0, 15, 15), 15u) << "unknown size";
  // yolov4 (246 MB of weights): eight within the budget...
  EXPECT_EQ(pool_capacity_for(246 * kMb, 15, 15), 8u);
  EXPECT_EQ(pool_capacity_for(246 * kMb, 15, 4), 8u);
  EXPECT_EQ(pool_capacity_for(246 * kMb, 32, 32), 8u);
  // ...unless OpenCV runs each forward on fewer threads: then enough to cover the cores.
  EXPECT_EQ(pool_capacity_for(246 * kMb, 15, 1), 15u);
  EXPECT_EQ(pool_capacity_for(246 * kMb, 32, 2), 16u);
  EXPECT_EQ(pool_capacity_for(246 * kMb, 2, 2), 2u) << "never more than the cores";
  // Beyond the budget on its own: one, or what covering the cores takes.
  EXPECT_EQ(pool_capacity_for(4096 * kMb, 15, 15), 1u);
  EXPECT_EQ(pool_capacity_for(4096 * kMb, 15, 5), 3u);
  EXPECT_EQ(pool_capacity_for(246 * kMb, 0, 0), 1u);
}

TEST(SharedModelCacheTest, AutomaticCapacityIsChosenPerModelAFixedOneForAll) {
  CountingFactory factory;
  SharedModelCache automatic;
  EXPECT_EQ(automatic.pool<Net>("big", factory.make(), std::uintmax_t{1} << 40)->capacity(),
            default_pool_capacity(std::uintmax_t{1} << 40));
  EXPECT_EQ(automatic.pool<Net>("small", factory.make(), 1000)->capacity(),
            default_pool_capacity(1000));
  SharedModelCache fixed(3);
  EXPECT_EQ(fixed.pool<Net>("big", factory.make(), std::uintmax_t{1} << 40)->capacity(), 3u);
}

}  // namespace
}  // namespace framelens
