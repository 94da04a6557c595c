// detect with a scripted detector behind a real camera context: lookup, the detector call,
// suppression in detector order, the class fold, the record limit, confidences and failures;
// then the tracking stage on real trackers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framelens/framelens.h"
#include "support/detect_fixture.h"

namespace framelens {
namespace {

using testing::DetectTest;
using testing::install_scripted_detector;
using testing::make_box;
using testing::ScriptedDetectorBackend;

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
  EXPECT_FALSE(c.objects.loaded);
  EXPECT_EQ(c.objects.model, nullptr);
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
  ASSERT_EQ(n, kDetectionRecords);
  for (int i = 0; i < kDetectionRecords; ++i) {
    ASSERT_EQ(storage[i].x, static_cast<unsigned>(i));
    ASSERT_EQ(storage[i].track_id, static_cast<unsigned>(i));
  }
  EXPECT_TRUE(untouched_from(kDetectionRecords));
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
  ASSERT_TRUE(context(1).objects.pipeline.try_lock());
  context(1).objects.pipeline.unlock();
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
  ASSERT_TRUE(context(1).objects.pipeline.try_lock());
  context(1).objects.pipeline.unlock();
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
  std::unique_lock<std::mutex> held(c.objects.pipeline);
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
  c.objects.publish(std::make_unique<Detector>(std::move(backend)));

  std::vector<std::thread> callers;
  std::atomic<int> total{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      std::vector<DetectionRecord> own(kDetectionRecords);
      std::vector<DetectionRecord*> ptrs;
      for (auto& r : own) ptrs.push_back(&r);
      for (int i = 0; i < 10; ++i) total += detect(state, frame, 9, ptrs.data());
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_FALSE(probe.overlapped.load());
  EXPECT_EQ(total.load(), 40);
}

// The tracking stage: which flow operation flow_primed selects, what replaces the frame's boxes,
// and the packed track ids. Expected values come from a reference FlowTracker and a reference
// Detector fed the same sequence of calls that detect must make, so the tests check detect's
// calls, not the trackers' inner working.
std::unique_ptr<Detector> reference_detector() {
  return std::make_unique<Detector>(std::make_unique<ScriptedDetectorBackend>());
}

// Track ids from reference (one tracking_id call, with detect's arguments), packed.
std::vector<bbox_t> track_and_pack(Detector& reference, const std::vector<bbox_t>& boxes) {
  std::vector<bbox_t> tracked = reference.tracking_id(boxes, true, 5, 40);
  for (bbox_t& b : tracked) b.track_id = pack_track_id(b.class_id, b.track_id);
  return tracked;
}

// The reference's ids for `seeded` on a camera whose tracked frames were: one without boxes (the
// flow's first), `seeded`, then `between`, then `seeded` again.
std::vector<bbox_t> ids_after_seeding(const std::vector<bbox_t>& seeded,
                                      const std::vector<std::vector<bbox_t>>& between) {
  auto reference = reference_detector();
  track_and_pack(*reference, {});
  track_and_pack(*reference, seeded);
  for (const std::vector<bbox_t>& boxes : between) track_and_pack(*reference, boxes);
  return track_and_pack(*reference, seeded);
}

std::vector<bbox_t> folded(std::vector<bbox_t> boxes) {
  fold_truck_into_car(boxes);
  return boxes;
}

class DetectTrackingTest : public DetectTest {
 protected:
  // Frame k: a 640x480 view of one textured canvas, its origin moved 2 px right and 1 px down
  // per frame, so the scene moves 2 px left and 1 px up.
  cv::Mat frame(int k) { return canvas(cv::Rect(2 * k, k, 640, 480)); }

  // A car, a truck and a person, far apart, moving with the scene.
  static std::vector<bbox_t> scene_boxes(int k) {
    const unsigned dx = 2u * static_cast<unsigned>(k);
    const unsigned dy = static_cast<unsigned>(k);
    return {make_box(100 - dx, 100 - dy, 80, 60, 2, 0.9f),
            make_box(300 - dx, 250 - dy, 120, 90, 7, 0.8f),
            make_box(520 - dx, 120 - dy, 40, 100, 0, 0.7f)};
  }

  cv::Mat canvas = texture({720, 560}, 3);
  cv::Mat small = texture({320, 240}, 4);
};

TEST_F(DetectTrackingTest, NewCameraFirstFrameGivesZeroThenPackedIds) {
  auto& backend = install_scripted_detector(state, 1);
  set_tracking(1, true);
  auto reference = reference_detector();
  for (int k = 0; k < 5; ++k) backend.script.queued.push_back(scene_boxes(k));

  // The unseeded tracker's empty list replaces the first frame's boxes.
  EXPECT_EQ(run(1, frame(0)), 0);
  EXPECT_EQ(output, "");
  EXPECT_TRUE(context(1).flow_primed);
  EXPECT_TRUE(untouched_from(0));
  track_and_pack(*reference, {});

  std::vector<unsigned> first_ids;
  for (int k = 1; k < 5; ++k) {
    reset_records();
    const int n = run(1, frame(k));
    EXPECT_EQ(output, "") << k;
    expect_records(n, track_and_pack(*reference, folded(scene_boxes(k))), "a seeded frame");
    ASSERT_EQ(n, 3);
    EXPECT_TRUE(context(1).flow_primed);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(storage[i].track_id / kTrackIdsPerClass, storage[i].class_id) << k;
      EXPECT_NE(storage[i].track_id % kTrackIdsPerClass, 0u) << k;
    }
    std::vector<unsigned> ids = {storage[0].track_id, storage[1].track_id, storage[2].track_id};
    if (k == 1) first_ids = ids;
    EXPECT_EQ(ids, first_ids) << "objects moving 2 px a frame keep their ids, frame " << k;
  }
}

TEST_F(DetectTrackingTest, UpdatecamAgainReportsTheFollowedBoxesOfTheLastSeededFrame) {
  auto& backend = install_scripted_detector(state, 1);
  set_tracking(1, true);
  auto reference = reference_detector();
  FlowTracker reference_flow;
  for (int k = 0; k < 5; ++k) backend.script.queued.push_back(scene_boxes(k));

  EXPECT_EQ(run(1, frame(0)), 0);
  track_and_pack(*reference, reference_flow.advance(frame(0)));
  for (int k = 1; k <= 2; ++k) {
    ASSERT_EQ(run(1, frame(k)), 3);
    reference_flow.seed(frame(k), folded(scene_boxes(k)));
    track_and_pack(*reference, folded(scene_boxes(k)));
  }

  // Again: the next frame reports frame 2's boxes followed onto frame 3, not its own.
  set_tracking(1, true);
  EXPECT_FALSE(context(1).flow_primed);
  reset_records();
  const int n = run(1, frame(3));
  EXPECT_EQ(output, "");
  EXPECT_TRUE(context(1).flow_primed);
  const std::vector<bbox_t> followed = reference_flow.advance(frame(3));
  ASSERT_FALSE(followed.empty());
  expect_records(n, track_and_pack(*reference, followed), "followed boxes");
  const std::vector<bbox_t> seeded = folded(scene_boxes(2));
  for (int i = 0; i < n; ++i) {
    // Each followed box is one of frame 2's, moved with the scene (2 px left, 1 px up).
    bool matched = false;
    for (const bbox_t& s : seeded) {
      if (s.class_id == storage[i].class_id && s.width == storage[i].width &&
          std::abs(static_cast<int>(storage[i].x) - (static_cast<int>(s.x) - 2)) <= 1 &&
          std::abs(static_cast<int>(storage[i].y) - (static_cast<int>(s.y) - 1)) <= 1) {
        matched = true;
      }
    }
    EXPECT_TRUE(matched) << "record " << i << " at " << storage[i].x << "," << storage[i].y;
  }

  // Primed again: frame 4 reports its own boxes after seeding them.
  reset_records();
  expect_records(run(1, frame(4)), track_and_pack(*reference, folded(scene_boxes(4))),
                 "own boxes after the followed frame");

  // Cleared once more and the frame size changes: frame 4's boxes come back unmoved.
  set_tracking(1, true);
  backend.script.queued.push_back({make_box(1, 1, 5, 5, 9)});
  reset_records();
  expect_records(run(1, small), track_and_pack(*reference, folded(scene_boxes(4))),
                 "unmoved boxes of the last seeded frame");
}

TEST_F(DetectTrackingTest, FramesWithoutBoxesReachNeitherTracker) {
  auto& backend = install_scripted_detector(state, 1);
  set_tracking(1, true);
  const std::vector<bbox_t> seeded = folded(scene_boxes(1));
  backend.script.queued = {
      scene_boxes(0), scene_boxes(1), {}, {}, {}, {}, {}, {}, {make_box(5, 5, 30, 30, 9)}};
  ASSERT_EQ(run(1, frame(0)), 0);
  ASSERT_EQ(run(1, frame(1)), 3);
  for (int k = 2; k < 8; ++k) {
    reset_records();
    EXPECT_EQ(run(1, frame(k)), 0);
    EXPECT_EQ(output, "");
    EXPECT_TRUE(context(1).flow_primed);
    EXPECT_TRUE(untouched_from(0));
  }
  // Had an empty frame been seeded, the flow would now hold nothing; had tracking_id seen the
  // six empty frames, frame 1's boxes would have left its five-frame history.
  set_tracking(1, true);
  reset_records();
  const int n = run(1, small);

  const std::vector<bbox_t> expected = ids_after_seeding(seeded, {});
  ASSERT_NE(ids_after_seeding(seeded, std::vector<std::vector<bbox_t>>(6))[0].track_id,
            expected[0].track_id)
      << "the reference must tell the two histories apart";
  expect_records(n, expected, "frame 1's boxes with frame 1's ids");
}

TEST_F(DetectTrackingTest, TrackingOffLeavesBothTrackersAlone) {
  auto& backend = install_scripted_detector(state, 1);
  set_tracking(1, true);
  const std::vector<bbox_t> seeded = folded(scene_boxes(1));
  const std::vector<bbox_t> elsewhere = {make_box(10, 400, 30, 30, 2, 0.5f, 1234),
                                         make_box(600, 10, 20, 20, 5, 0.5f, 0)};
  backend.script.queued = {scene_boxes(0), scene_boxes(1)};
  for (int k = 0; k < 6; ++k) backend.script.queued.push_back(elsewhere);
  backend.script.queued.push_back({make_box(5, 5, 30, 30, 9)});
  ASSERT_EQ(run(1, frame(0)), 0);
  ASSERT_EQ(run(1, frame(1)), 3);

  set_tracking(1, false);
  const cv::Mat other = texture({640, 480}, 77);
  for (int k = 0; k < 6; ++k) {
    reset_records();
    expect_records(run(1, other), elsewhere, "tracking off: the detector's own track ids");
    EXPECT_FALSE(context(1).flow_primed);
  }

  set_tracking(1, true);
  reset_records();
  const int n = run(1, small);
  const std::vector<bbox_t> expected = ids_after_seeding(seeded, {});
  ASSERT_NE(ids_after_seeding(seeded, std::vector<std::vector<bbox_t>>(6, elsewhere))[0].track_id,
            expected[0].track_id)
      << "the reference must tell the two histories apart";
  expect_records(n, expected, "frame 1's boxes, untouched by the frames without tracking");
}

TEST_F(DetectTrackingTest, TrackIdsLookFiveFramesBackWithinFortyPixels) {
  auto& backend = install_scripted_detector(state, 1);
  set_tracking(1, true);
  // A car seen once, then gone for six frames while a person stays, then back; the person
  // jumps 45 px in the last frame.
  const bbox_t car = make_box(100, 100, 80, 60, 2);
  const bbox_t person = make_box(400, 200, 40, 100, 0);
  bbox_t jumped = person;
  jumped.x += 45;
  std::vector<std::vector<bbox_t>> frames = {{person}, {car, person}};
  for (int k = 0; k < 6; ++k) frames.push_back({person});
  frames.push_back({car, jumped});
  for (const auto& boxes : frames) backend.script.queued.push_back(boxes);

  // The same sequence of tracking_id calls detect makes (an empty list first, for the frame
  // the unseeded flow replaces), with the given story length and distance.
  auto replay = [&](int story, int distance) {
    Detector reference(std::make_unique<ScriptedDetectorBackend>());
    std::vector<bbox_t> last;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      last =
          reference.tracking_id(f == 0 ? std::vector<bbox_t>{} : frames[f], true, story, distance);
    }
    for (bbox_t& b : last) b.track_id = pack_track_id(b.class_id, b.track_id);
    return last;
  };
  const std::vector<bbox_t> expected = replay(5, 40);
  ASSERT_NE(replay(50, 40)[0].track_id, expected[0].track_id) << "story length must matter";
  ASSERT_NE(replay(5, 60)[1].track_id, expected[1].track_id) << "distance must matter";

  int n = 0;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    reset_records();
    n = run(1, frame(0));
  }
  EXPECT_EQ(output, "");
  expect_records(n, expected, "last frame");
}

TEST_F(DetectTrackingTest, ClassFortyThreeWrapsModulo2To32) {
  auto& backend = install_scripted_detector(state, 1);
  set_tracking(1, true);
  const std::vector<bbox_t> boxes = {make_box(100, 100, 50, 50, 43), make_box(400, 300, 50, 50, 2)};
  backend.script.fallback = boxes;
  ASSERT_EQ(run(1, frame(0)), 0);
  ASSERT_EQ(run(1, frame(0)), 2);

  auto reference = reference_detector();
  reference->tracking_id({}, true, 5, 40);
  const std::vector<bbox_t> raw = reference->tracking_id(boxes, true, 5, 40);
  ASSERT_EQ(raw.size(), 2u);
  const std::uint64_t wide = 43ull * kTrackIdsPerClass + raw[0].track_id;
  ASSERT_GT(wide, 0xFFFFFFFFull);
  EXPECT_EQ(storage[0].track_id, static_cast<std::uint32_t>(wide % (1ull << 32)));
  EXPECT_EQ(storage[0].class_id, 43u);
  EXPECT_EQ(storage[1].track_id, 200000000u + raw[1].track_id);
}

TEST_F(DetectTrackingTest, ATruckIsTrackedAndPackedAsACar) {
  auto& backend = install_scripted_detector(state, 1);
  set_tracking(1, true);
  // Four objects first, so that the truck arriving later draws a fresh id of its own.
  const std::vector<bbox_t> first = {make_box(0, 0, 20, 20, 1), make_box(100, 0, 20, 20, 3),
                                     make_box(200, 0, 20, 20, 5), make_box(300, 0, 20, 20, 2)};
  const bbox_t truck = make_box(400, 300, 100, 80, 7, 0.66f);
  backend.script.queued = {first, first, {truck}};
  ASSERT_EQ(run(1, frame(0)), 0);
  ASSERT_EQ(run(1, frame(0)), 4);
  reset_records();
  ASSERT_EQ(run(1, frame(0)), 1);

  auto reference = reference_detector();
  reference->tracking_id({}, true, 5, 40);
  reference->tracking_id(first, true, 5, 40);
  bbox_t car = truck;
  car.class_id = 2;
  const std::vector<bbox_t> raw = reference->tracking_id({car}, true, 5, 40);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(storage[0].class_id, 2u);
  EXPECT_EQ(storage[0].track_id, 2u * kTrackIdsPerClass + raw[0].track_id);
  EXPECT_EQ(storage[0].confidence, 660);
  EXPECT_TRUE(untouched_from(1));
}

}  // namespace
}  // namespace framelens
