// Camera registration, the tracking flags and the model-loading rules of initcam/updatecam,
// with scripted models where a model must be present and real files where loading must fail.
#include <climits>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "framelens/framelens.h"
#include "registry/configuration.h"
#include "registry/model_files.h"
#include "support/library_fixture.h"
#include "testkit/temp_dir.h"

namespace framelens {
namespace {

using testing::LibraryTest;

class RegistryTest : public LibraryTest {
 protected:
  int update(int id, bool det, bool track, bool face, bool park, const char* folder) {
    return captured_updatecam(id, det, track, face, park, folder);
  }
  int init(int id, bool det) { return captured_initcam(id, det); }
  CameraContext& context(int id) { return state.registry.at(id); }
};

TEST_F(RegistryTest, NewCameraGetsDefaultsAndNothingIsWritten) {
  for (int id : {7, -3, 0, INT_MIN, INT_MAX}) {
    EXPECT_EQ(update(id, false, false, false, false, "models/"), 1) << id;
    EXPECT_EQ(output, "") << id;
    const CameraContext& c = context(id);
    EXPECT_EQ(c.objects.model, nullptr);
    EXPECT_FALSE(c.objects.loaded);
    EXPECT_FALSE(c.flow_primed);
    EXPECT_FALSE(c.tracking_enabled);
    EXPECT_EQ(c.faces.model, nullptr);
    EXPECT_FALSE(c.faces.loaded);
    EXPECT_EQ(c.parking.model, nullptr);
    EXPECT_FALSE(c.parking.loaded);
  }
  EXPECT_EQ(state.registry.size(), 5u);
}

TEST_F(RegistryTest, InitcamRegistersAndKeepsEverythingWhenDetectorIsWanted) {
  EXPECT_EQ(init(11, true), 1);
  EXPECT_EQ(output, "");
  ASSERT_EQ(state.registry.count(11), 1u);
  EXPECT_FALSE(context(11).objects.loaded);
}

TEST_F(RegistryTest, LoadedModelsAreNotBuiltTwice) {
  testing::install_scripted_detector(state, 1);
  testing::install_scripted_face_detector(state, 1);
  testing::install_scripted_parking_detector(state, 1);
  const Detector* detector = context(1).objects.model;
  const SCRFD* face = context(1).faces.model;
  const YOLOv6* parking = context(1).parking.model;

  EXPECT_EQ(update(1, true, true, true, true, "no-such-folder/"), 1);
  EXPECT_EQ(output, "");
  EXPECT_EQ(context(1).objects.model, detector);
  EXPECT_EQ(context(1).faces.model, face);
  EXPECT_EQ(context(1).parking.model, parking);
}

TEST_F(RegistryTest, UpdatecamSetsTrackingAndAlwaysClearsFlowPrimed) {
  testing::install_scripted_detector(state, 2);
  EXPECT_EQ(update(2, true, true, false, false, ""), 1);
  EXPECT_TRUE(context(2).tracking_enabled);
  context(2).flow_primed = true;

  EXPECT_EQ(update(2, false, false, false, false, ""), 1);
  EXPECT_FALSE(context(2).tracking_enabled);
  EXPECT_FALSE(context(2).flow_primed);
  EXPECT_TRUE(context(2).objects.loaded) << "a false flag releases nothing";
}

TEST_F(RegistryTest, InitcamReleasesOnlyTheDetector) {
  testing::install_scripted_detector(state, 3);
  testing::install_scripted_face_detector(state, 3);
  update(3, false, true, false, false, "");
  context(3).flow_primed = true;

  EXPECT_EQ(init(3, false), 1);
  EXPECT_EQ(output, "");
  EXPECT_EQ(context(3).objects.model, nullptr);
  EXPECT_FALSE(context(3).objects.loaded);
  EXPECT_FALSE(context(3).flow_primed);
  EXPECT_TRUE(context(3).tracking_enabled);
  EXPECT_TRUE(context(3).faces.loaded);
}

TEST_F(RegistryTest, InitcamWithoutLoadedDetectorLeavesFlowPrimed) {
  update(4, false, true, false, false, "");
  context(4).flow_primed = true;
  EXPECT_EQ(init(4, false), 1);
  EXPECT_TRUE(context(4).flow_primed);
}

TEST_F(RegistryTest, ReloadAfterReleaseWritesTheLineAgain) {
  testing::TempDir dir;  // holds no darknet files, so the load fails after its line
  testing::ScopedCurrentDir cwd(dir.path());
  testing::install_scripted_detector(state, 5);
  EXPECT_EQ(init(5, false), 1);
  EXPECT_EQ(update(5, true, false, false, false, ""), -1);
  EXPECT_EQ(output, "init ImgProcessing yolov4.weights\nerror updatecam \n");
  EXPECT_FALSE(context(5).objects.loaded);
  EXPECT_EQ(context(5).objects.model, nullptr);
}

TEST_F(RegistryTest, FaceModelPathIsFolderTextPlusFileName) {
  struct Case {
    const char* folder;
    const char* expected_line;
  };
  const Case cases[] = {
      {"models/", "model path models/scrfd_2.5g_bnkps_shape640x640.onnx\n"},
      {"models", "model path modelsscrfd_2.5g_bnkps_shape640x640.onnx\n"},
      {"", "model path scrfd_2.5g_bnkps_shape640x640.onnx\n"},
  };
  int id = 100;
  for (const Case& c : cases) {
    EXPECT_EQ(update(++id, false, false, true, false, c.folder), -1);
    EXPECT_EQ(output, std::string(c.expected_line) + "error updatecam \n") << c.folder;
  }
  EXPECT_EQ(update(++id, false, false, false, true, "m/"), -1);
  EXPECT_EQ(output, "model path m/parking_lot.onnx\nerror updatecam \n");
}

TEST_F(RegistryTest, FailingFaceModelKeepsDetectorSkipsParkingAndIsRetried) {
  testing::install_scripted_detector(state, 6);
  testing::TempDir dir;
  const std::string folder = dir.path().string() + "/";

  EXPECT_EQ(update(6, true, true, true, true, folder.c_str()), -1);
  EXPECT_EQ(output,
            "model path " + folder + "scrfd_2.5g_bnkps_shape640x640.onnx\nerror updatecam \n");
  EXPECT_TRUE(context(6).objects.loaded);
  EXPECT_TRUE(context(6).tracking_enabled) << "steps before the failure stay done";
  EXPECT_FALSE(context(6).faces.loaded);
  EXPECT_EQ(context(6).faces.model, nullptr);
  EXPECT_FALSE(context(6).parking.loaded);

  EXPECT_EQ(update(6, false, false, true, false, folder.c_str()), -1);
  EXPECT_EQ(output,
            "model path " + folder + "scrfd_2.5g_bnkps_shape640x640.onnx\nerror updatecam \n")
      << "a later call retries the absent model";
}

TEST_F(RegistryTest, UnusableFolderIsRejectedBeforeAnythingOfThatStep) {
  const std::string too_long(kModelPathCapacity, 'f');
  const std::string just_fits(kModelPathCapacity - 1 - std::string("parking_lot.onnx").size(), 'f');
  EXPECT_EQ(update(8, false, true, true, false, too_long.c_str()), -1);
  EXPECT_EQ(output, "error updatecam \n");
  EXPECT_TRUE(context(8).tracking_enabled);
  EXPECT_EQ(update(8, false, false, false, true, nullptr), -1);
  EXPECT_EQ(output, "error updatecam \n");
  EXPECT_EQ(update(8, false, false, false, false, nullptr), 1) << "folder read only when needed";
  EXPECT_EQ(update(8, false, false, false, true, just_fits.c_str()), -1);
  EXPECT_EQ(output, "model path " + just_fits + "parking_lot.onnx\nerror updatecam \n");
}

TEST(ModelPath, FormatsAndBoundsTheFolder) {
  EXPECT_EQ(format_model_path(kParkingModelFile, "a/b/"), "a/b/parking_lot.onnx");
  EXPECT_THROW(format_model_path(kParkingModelFile, nullptr), std::invalid_argument);
  const std::string folder(kModelPathCapacity, 'x');
  EXPECT_THROW(format_model_path(kParkingModelFile, folder.c_str()), std::length_error);
}

// From another thread: a Windows critical section lets its owner in again.
TEST(RegistryLockTest, ExcludesAndCanBeRetaken) {
  RegistryLock lock;
  const auto try_elsewhere = [&lock] {
    return std::async(std::launch::async,
                      [&lock] {
                        const bool taken = lock.try_lock();
                        if (taken) lock.unlock();
                        return taken;
                      })
        .get();
  };
  lock.lock();
  EXPECT_FALSE(try_elsewhere());
  lock.unlock();
  EXPECT_TRUE(try_elsewhere());
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(CameraRegistryTest, ContextAddressesNeverMove) {
  CameraRegistry registry;
  CameraContext* first = &find_or_create_context(registry, 0);
  for (int id = -500; id < 500; ++id) find_or_create_context(registry, id);
  EXPECT_EQ(&find_or_create_context(registry, 0), first);
  EXPECT_EQ(registry.size(), 1000u);
}

}  // namespace
}  // namespace framelens
