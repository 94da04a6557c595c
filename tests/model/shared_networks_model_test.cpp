// Real models shared between cameras: cameras loading the same files through updatecam share one
// pool of networks, and detections of several cameras at once on the shared networks give
// exactly what each camera gets alone.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/darknet/detector.h"
#include "components/runtime/shared_model_cache.h"
#include "components/scrfd/scrfd.h"
#include "registry/configuration.h"
#include "support/library_fixture.h"
#include "support/shared_files.h"
#include "testkit/temp_dir.h"

namespace framelens {
namespace {

namespace fs = std::filesystem;

bool same_boxes(const std::vector<bbox_t>& a, const std::vector<bbox_t>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].width != b[i].width ||
        a[i].height != b[i].height || a[i].class_id != b[i].class_id || a[i].score != b[i].score) {
      return false;
    }
  }
  return true;
}

bool same_faces(const std::vector<BoxfWithLandmarksType>& a,
                const std::vector<BoxfWithLandmarksType>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Boxf &p = a[i].box, &q = b[i].box;
    if (p.x1 != q.x1 || p.y1 != q.y1 || p.x2 != q.x2 || p.y2 != q.y2 || p.score != q.score ||
        a[i].landmarks.points != b[i].landmarks.points) {
      return false;
    }
  }
  return true;
}

class SharedNetworksModelTest : public testing::LibraryTest {
 protected:
  int update(int id, bool det, bool face, const std::string& folder = "") {
    return captured_updatecam(id, det, false, face, false, folder.c_str());
  }
};

TEST_F(SharedNetworksModelTest, CamerasOnOneDarknetNetworkDetectAtOnceAsTheyDoAlone) {
  FRAMELENS_REQUIRE_SHARED_FILE(cfg, "models/yolo-fastest-1.1-xl.cfg");
  FRAMELENS_REQUIRE_SHARED_FILE(weights, "models/yolo-fastest-1.1-xl.weights");
  FRAMELENS_REQUIRE_SHARED_FILE(small_cfg, "models/yolo-fastest-1.1.cfg");
  FRAMELENS_REQUIRE_SHARED_FILE(small_weights, "models/yolo-fastest-1.1.weights");
  FRAMELENS_REQUIRE_SHARED_FILE(dog, "media/dog.jpg");
  FRAMELENS_REQUIRE_SHARED_FILE(street, "media/street_parked_cars_visdrone.jpg");
  testing::TempDir xl_dir, small_dir;
  testing::lay_out_darknet(xl_dir.path(), cfg, weights);
  testing::lay_out_darknet(small_dir.path(), small_cfg, small_weights);
  {
    testing::ScopedCurrentDir cwd(xl_dir.path());
    for (int id : {1, 2, 3}) {
      ASSERT_EQ(update(id, true, false), 1);
      EXPECT_EQ(output, "init ImgProcessing yolov4.weights\n");
    }
  }
  EXPECT_EQ(state.model_cache.live_pools(), 1u);
  {
    testing::ScopedCurrentDir cwd(small_dir.path());
    ASSERT_EQ(update(4, true, false), 1);
  }
  EXPECT_EQ(state.model_cache.live_pools(), 2u);

  cv::Mat frames[2];
  cv::resize(cv::imread(dog.string()), frames[0], cv::Size(1280, 720));
  frames[1] = cv::imread(street.string());
  Detector* cameras[3] = {state.registry.at(1).objects.model, state.registry.at(2).objects.model,
                          state.registry.at(3).objects.model};
  std::vector<bbox_t> expected[2];
  for (int f = 0; f < 2; ++f) {
    expected[f] = cameras[0]->detect(frames[f], 0.25f);
    ASSERT_FALSE(expected[f].empty());
  }
  const std::vector<bbox_t> other_network =
      state.registry.at(4).objects.model->detect(frames[0], 0.25f);
  EXPECT_FALSE(same_boxes(other_network, expected[0]));

  // Three cameras at once, on frames that alternate, for a few rounds each.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&, c] {
      for (int call = 0; call < 8; ++call) {
        const int f = (c + call) % 2;
        if (!same_boxes(cameras[c]->detect(frames[f], 0.25f), expected[f])) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);

  // Releasing every camera of the shared network frees it; the other network stays.
  for (int id : {1, 2, 3}) ASSERT_EQ(initcam(state, id, false), 1);
  EXPECT_EQ(state.model_cache.live_pools(), 1u);
}

TEST_F(SharedNetworksModelTest, CamerasOnOneFaceModelFindTheSameFacesAtOnce) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, "models/scrfd_2.5g_bnkps_shape640x640.onnx");
  FRAMELENS_REQUIRE_SHARED_FILE(group, "media/faces_group_26.jpg");
  FRAMELENS_REQUIRE_SHARED_FILE(children, "media/faces_8_children.jpg");
  const std::string folder = model.parent_path().string() + "/";
  for (int id : {1, 2}) {
    ASSERT_EQ(update(id, false, true, folder), 1);
    EXPECT_EQ(output, "model path " + model.string() + "\n");
  }
  EXPECT_EQ(state.model_cache.live_pools(), 1u);
  EXPECT_NE(state.registry.at(1).faces.model, state.registry.at(2).faces.model);

  const cv::Mat frames[2] = {cv::imread(group.string()), cv::imread(children.string())};
  SCRFD* cameras[2] = {state.registry.at(1).faces.model, state.registry.at(2).faces.model};
  std::vector<BoxfWithLandmarksType> expected[2];
  for (int f = 0; f < 2; ++f) {
    cameras[f]->detect(frames[f], expected[f]);
    ASSERT_GE(expected[f].size(), 5u);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&, c] {
      for (int call = 0; call < 6; ++call) {
        std::vector<BoxfWithLandmarksType> faces;
        cameras[c]->detect(frames[c], faces);
        if (!same_faces(faces, expected[c])) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(SharedNetworksCacheTest, AFaceModelBuiltTwiceThroughOneCacheLoadsOnce) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, "models/scrfd_2.5g_bnkps_shape640x640.onnx");
  SharedModelCache cache(2);
  {
    SCRFD a(model.string(), 1, InferenceTarget::cpu(), &cache);
    SCRFD b(model.string(), 1, InferenceTarget::cpu(), &cache);
    EXPECT_EQ(cache.live_pools(), 1u);
    SCRFD alone(model.string());
    EXPECT_EQ(cache.live_pools(), 1u);
  }
  EXPECT_EQ(cache.live_pools(), 0u);
}

}  // namespace
}  // namespace framelens
