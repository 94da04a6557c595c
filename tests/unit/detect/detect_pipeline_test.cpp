// detect with a scripted detector behind a real camera context: lookup, the detector call,
// suppression in detector order, the class fold, the record limit, confidences and failures.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/detect_fixture.h"

namespace framelens {
namespace {

using testing::DetectTest;
using testing::install_scripted_detector;
using testing::make_box;

class DetectPipelineTest : public DetectTest {
 protected:
  cv::Mat frame = texture({640, 480}, 1);
};

TEST_F(DetectPipelineTest, UnknownCameraGivesZeroAndAGetsDefaultContext) {
  EXPECT_EQ(run(404, frame), 0);
  EXPECT_EQ(output, "");
  EXPECT_TRUE(untouched_from(0));
  ASSERT_EQ(state.registry.count(404), 1u);
  const CameraContext& c = context(404);
  EXPECT_FALSE(c.detector_loaded);
  EXPECT_EQ(c.detector, nullptr);
  EXPECT_FALSE(c.flow_primed);
  EXPECT_FALSE(c.tracking_enabled);
}

TEST_F(DetectPipelineTest, ReleasedDetectorGivesZero) {
  auto& backend = install_scripted_detector(state, 5);
  backend.script.fallback = {make_box(1, 2, 3, 4, 2)};
  ASSERT_EQ(run(5, frame), 1);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(initcam(state, 5, false), 1);
  ::testing::internal::GetCapturedStdout();
  reset_records();
  EXPECT_EQ(run(5, frame), 0);
  EXPECT_EQ(output, "");
  EXPECT_TRUE(untouched_from(0));
}

TEST_F(DetectPipelineTest, RunsTheDetectorOnTheHostPixelsAtAQuarter) {
  auto& backend = install_scripted_detector(state, 1);
  EXPECT_EQ(run(1, frame), 0);
  EXPECT_EQ(output, "");
  ASSERT_EQ(backend.script.calls.size(), 1u);
  const testing::BackendCall& call = backend.script.calls[0];
  EXPECT_EQ(call.pixels, frame.data);  // the frame was not copied
  EXPECT_EQ(call.size, frame.size());
  EXPECT_EQ(call.type, CV_8UC3);
  EXPECT_EQ(call.score_threshold, 0.25f);

  // A region view of a larger image is handed on as it stands, too.
  const cv::Mat view = frame(cv::Rect(10, 20, 300, 200));
  EXPECT_EQ(run(1, view), 0);
  ASSERT_EQ(backend.script.calls.size(), 2u);
  EXPECT_EQ(backend.script.calls[1].pixels, view.data);
  EXPECT_EQ(backend.script.calls[1].size, cv::Size(300, 200));
}

TEST_F(DetectPipelineTest, RecordsCarryTheDetectorBoxesWithoutTracking) {
  auto& backend = install_scripted_detector(state, 1);
  bbox_t odd = make_box(4000000000u, 3, 70000, 5, 79, 0.5f, 4123456789u);
  odd.serial = 77;
  backend.script.queued.push_back(
      {make_box(10, 20, 30, 40, 0, 0.75f, 17), make_box(300, 200, 50, 60, 16, 0.3f, 0), odd});
  const int n = run(1, frame);
  EXPECT_EQ(output, "");
  expect_records(
      n, {make_box(10, 20, 30, 40, 0, 0.75f, 17), make_box(300, 200, 50, 60, 16, 0.3f, 0), odd},
      "three separate boxes");
  EXPECT_EQ(storage[0].confidence, 750);
  EXPECT_EQ(storage[2].track_id, 4123456789u);
  EXPECT_EQ(storage[2].x, 4000000000u);
}

TEST_F(DetectPipelineTest, OfACarAndTruckPairOnlyTheFirstIsReportedAsACar) {
  auto& backend = install_scripted_detector(state, 1);
  const bbox_t car = make_box(100, 100, 100, 100, 2, 0.6f, 1);
  const bbox_t truck = make_box(100, 100, 100, 100, 7, 0.8f, 2);
  backend.script.queued.push_back({car, truck});
  backend.script.queued.push_back({truck, car});

  int n = run(1, frame);
  expect_records(n, {car}, "car first");

  reset_records();
  n = run(1, frame);
  bbox_t truck_as_car = truck;
  truck_as_car.class_id = 2;
  expect_records(n, {truck_as_car}, "truck first");
  EXPECT_EQ(storage[0].confidence, 800);

  // Nearly inside (rule of the margin): the truck box offered second is dropped as well.
  reset_records();
  backend.script.queued.push_back({car, make_box(110, 90, 95, 120, 7)});
  n = run(1, frame);
  expect_records(n, {car}, "truck nearly around the car");
}

TEST_F(DetectPipelineTest, BoxesOfOneClassAreAllReportedEvenNested) {
  auto& backend = install_scripted_detector(state, 1);
  const std::vector<bbox_t> people = {make_box(0, 0, 200, 400, 0), make_box(50, 50, 20, 40, 0),
                                      make_box(0, 0, 200, 400, 0)};
  backend.script.queued.push_back(people);
  expect_records(run(1, frame), people, "nested and identical people");
}

TEST_F(DetectPipelineTest, ADroppedBoxNeverDropsAnother) {
  auto& backend = install_scripted_detector(state, 1);
  const bbox_t a = make_box(0, 0, 100, 100, 2);
  const bbox_t b = make_box(10, 10, 80, 80, 7);  // inside a
  const bbox_t c = make_box(50, 50, 40, 40, 2);  // inside b, same class as a
  const bbox_t person = make_box(180, 60, 40, 100, 0);
  const bbox_t bus = make_box(100, 100, 200, 100, 5);  // holds the person's lower middle
  backend.script.queued.push_back({a, b, c, person, bus});
  expect_records(run(1, frame), {a, c, person}, "a, c and the person survive");
}

TEST_F(DetectPipelineTest, SixHundredSurvivorsGive551AndTheRestIsUntouched) {
  auto& backend = install_scripted_detector(state, 1);
  std::vector<bbox_t> boxes;
  for (unsigned i = 0; i < 600; ++i) boxes.push_back(make_box(i, i % 7, 5, 5, 3, 0.5f, i));
  backend.script.queued.push_back(boxes);
  const int n = run(1, frame);
  ASSERT_EQ(n, 551);
  for (int i = 0; i < 551; ++i) {
    ASSERT_EQ(storage[i].x, static_cast<unsigned>(i));
    ASSERT_EQ(storage[i].track_id, static_cast<unsigned>(i));
  }
  EXPECT_TRUE(untouched_from(551));
  EXPECT_EQ(output, "");
}

TEST_F(DetectPipelineTest, ConfidenceIsFormedInSinglePrecision) {
  auto& backend = install_scripted_detector(state, 1);
  backend.script.queued.push_back({make_box(0, 0, 1, 1, 1, 0.9996f),
                                   make_box(10, 0, 1, 1, 1, 0.25f), make_box(20, 0, 1, 1, 1, 0.26f),
                                   make_box(30, 0, 1, 1, 1, 1.0f)});
  ASSERT_EQ(run(1, frame), 4);
  EXPECT_EQ(storage[0].confidence, 999);
  EXPECT_EQ(storage[1].confidence, 250);
  EXPECT_EQ(storage[2].confidence, 260);
  EXPECT_EQ(storage[3].confidence, 1000);
}

TEST_F(DetectPipelineTest, EmptyFrameWritesErrorVectorAndFreesTheLocks) {
  auto& backend = install_scripted_detector(state, 1);
  backend.script.fallback = {make_box(0, 0, 10, 10, 2)};
  EXPECT_EQ(run(1, cv::Mat()), 0);
  EXPECT_EQ(output, "error vector \n");
  EXPECT_TRUE(untouched_from(0));
  EXPECT_TRUE(backend.script.calls.empty());
  ASSERT_TRUE(state.registry_lock.try_lock());
  state.registry_lock.unlock();
  ASSERT_TRUE(context(1).object_pipeline.try_lock());
  context(1).object_pipeline.unlock();
  // The camera keeps working.
  EXPECT_EQ(run(1, frame), 1);
  EXPECT_EQ(output, "");
}

TEST_F(DetectPipelineTest, DetectorErrorsWriteOnlyTheFixedLine) {
  auto& backend = install_scripted_detector(state, 1);
  backend.script.error = "inference backend failed";
  context(1).tracking_enabled = true;
  EXPECT_EQ(run(1, frame), 0);
  EXPECT_EQ(output, "error vector \n");
  EXPECT_TRUE(untouched_from(0));
  EXPECT_FALSE(context(1).flow_primed);  // the error came before the tracking stage
  ASSERT_TRUE(state.registry_lock.try_lock());
  state.registry_lock.unlock();
  ASSERT_TRUE(context(1).object_pipeline.try_lock());
  context(1).object_pipeline.unlock();
}

TEST_F(DetectPipelineTest, TrackingOffLeavesFlowPrimedAndTrackIdsAlone) {
  auto& backend = install_scripted_detector(state, 1);
  backend.script.fallback = {make_box(10, 10, 50, 50, 2, 0.5f, 33),
                             make_box(200, 10, 50, 50, 7, 0.5f, 44)};
  ASSERT_FALSE(context(1).tracking_enabled);
  for (bool primed : {false, true}) {
    context(1).flow_primed = primed;
    for (int frame_no = 0; frame_no < 3; ++frame_no) {
      reset_records();
      ASSERT_EQ(run(1, frame), 2);
      EXPECT_EQ(output, "");
      EXPECT_EQ(storage[0].track_id, 33u);
      EXPECT_EQ(storage[1].track_id, 44u);
      EXPECT_EQ(storage[1].class_id, 2u);
      EXPECT_EQ(context(1).flow_primed, primed);
    }
  }
}

TEST_F(DetectPipelineTest, TrackingOnWithoutBoxesCallsNoTracker) {
  install_scripted_detector(state, 1);  // finds nothing
  set_tracking(1, true);
  for (bool primed : {false, true}) {
    context(1).flow_primed = primed;
    EXPECT_EQ(run(1, frame), 0);
    EXPECT_EQ(output, "");
    EXPECT_EQ(context(1).flow_primed, primed);
    EXPECT_TRUE(untouched_from(0));
  }
}

TEST_F(DetectPipelineTest, HoldsTheCameraPipelineButNotTheRegistryLock) {
  auto& backend = install_scripted_detector(state, 1);
  backend.script.fallback = {make_box(0, 0, 10, 10, 2)};
  CameraContext& c = context(1);
  std::unique_lock<std::mutex> held(c.object_pipeline);
  std::atomic<int> result{-1};
  std::thread caller([&] { result = detect(state, frame, 1, pointers.data()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Still waiting for the camera, and the registry is free for everyone else meanwhile.
  EXPECT_EQ(result.load(), -1);
  ASSERT_TRUE(state.registry_lock.try_lock());
  state.registry_lock.unlock();
  lookup_camera(state, 2);
  held.unlock();
  caller.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(backend.script.calls.size(), 1u);
}

TEST_F(DetectPipelineTest, TwoCallsOfOneCameraDoNotInterleave) {
  // A detector that notices when a second call enters while a first is still inside.
  class Overlap final : public DetectorBackend {
   public:
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<bbox_t> detect(const cv::Mat&, float) override {
      if (inside.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      inside.fetch_sub(1);
      return {make_box(0, 0, 10, 10, 2)};
    }
  };
  auto backend = std::make_unique<Overlap>();
  Overlap& probe = *backend;
  CameraContext& c = lookup_camera(state, 9);
  c.detector = new Detector(std::move(backend));
  c.detector_loaded = true;

  std::vector<std::thread> callers;
  std::atomic<int> total{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      std::vector<DetectionRecord> own(551);
      std::vector<DetectionRecord*> ptrs;
      for (auto& r : own) ptrs.push_back(&r);
      for (int i = 0; i < 10; ++i) total += detect(state, frame, 9, ptrs.data());
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_FALSE(probe.overlapped.load());
  EXPECT_EQ(total.load(), 40);
}

}  // namespace
}  // namespace framelens
