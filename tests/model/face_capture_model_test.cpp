// detect_face with the real SCRFD face model loaded through updatecam: snapshots of real faces
// that decode to their crops, and tracking over consecutive frames of a real clip.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "components/encoding/base64.h"
#include "face/detect_face.h"
#include "registry/configuration.h"
#include "support/face_tracker_clock.h"
#include "support/library_fixture.h"
#include "support/shared_files.h"
#include "testkit/face_snapshots.h"

namespace framelens {
namespace {

namespace fs = std::filesystem;
using testing::decode_snapshot;
using testing::parse_snapshot_name;
using testing::SnapshotSlotBuffers;

constexpr const char kFaceModel[] = "models/scrfd_2.5g_bnkps_shape640x640.onnx";

// One filled slot read back: the name's values, the decoded snapshot, and where in the frame
// the snapshot was cut from (found by matching it against the frame).
struct Snapshot {
  app::SnapshotName name;
  cv::Mat image;
  cv::Point corner;
  double mean_error = 0.0;  // per channel value, between the snapshot and the frame there
  int track_id = 0;
  cv::Point2f centre() const {
    return {static_cast<float>(corner.x) + name.width / 2.0f,
            static_cast<float>(corner.y) + name.height / 2.0f};
  }
};

class FaceModelTest : public testing::LibraryTest {
 protected:
  // Loads the real face model for camera from the shared model folder (path ends in '/').
  void load_face_model(int camera, const fs::path& model) {
    const std::string folder = model.parent_path().string() + "/";
    ::testing::internal::CaptureStdout();
    const int loaded = updatecam(state, camera, false, false, true, false, folder.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "model path " + folder + "scrfd_2.5g_bnkps_shape640x640.onnx\n");
    ASSERT_EQ(loaded, 1);
    ASSERT_TRUE(state.registry.at(camera).faces.loaded);
  }

  // Reads slot `slot` back; fails the test when its name or text is malformed.
  static Snapshot read_slot(const SnapshotSlotBuffers& slots, int slot, const cv::Mat& frame) {
    Snapshot s;
    const std::optional<app::SnapshotName> name = parse_snapshot_name(slots.name(slot));
    EXPECT_TRUE(name.has_value()) << slots.name(slot);
    if (name) s.name = *name;
    s.image = decode_snapshot(slots.text(slot));
    s.track_id = slots.track_id(slot);
    EXPECT_FALSE(s.image.empty()) << "slot " << slot;
    if (s.image.empty() || s.image.cols > frame.cols || s.image.rows > frame.rows) return s;
    cv::Mat match;
    cv::matchTemplate(frame, s.image, match, cv::TM_SQDIFF);
    double best = 0.0;
    cv::minMaxLoc(match, &best, nullptr, &s.corner, nullptr);
    s.mean_error = std::sqrt(best / (s.image.total() * 3.0));
    return s;
  }

  SnapshotSlotBuffers slots;
};

TEST_F(FaceModelTest, EightChildrenGiveEightSnapshotsOfTheirCrops) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, kFaceModel);
  FRAMELENS_REQUIRE_SHARED_FILE(image_path, "media/faces_8_children.jpg");
  load_face_model(1, model);
  const cv::Mat image = cv::imread(image_path.string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(image.empty());

  const int filled =
      detect_face(state, image, 1, 0, 0, false, slots.texts(), slots.names(), slots.track_ids());
  ASSERT_EQ(filled, 8);
  EXPECT_EQ(state.face_serial.load(), 8);
  std::set<std::pair<int, int>> corners;
  for (int slot = 0; slot < 8; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot) + " name " + slots.name(slot));
    const Snapshot s = read_slot(slots, slot, image);
    ASSERT_FALSE(s.image.empty());
    const int w = s.name.width;
    const int h = s.name.height;
    EXPECT_EQ(s.image.cols, w);
    EXPECT_EQ(s.image.rows, h);
    EXPECT_EQ(s.image.channels(), 3);
    // Faces of 94-140 px, widened by 40 x 50.
    EXPECT_GE(w, 94 + 30);
    EXPECT_LE(w, 140 + 60);
    // The three landmarks (eyes and nose) lie inside the crop.
    for (int p = 0; p < 3; ++p) {
      EXPECT_GT(s.name.landmarks[p].x, 0);
      EXPECT_LT(s.name.landmarks[p].x, w);
      EXPECT_GT(s.name.landmarks[p].y, 0);
      EXPECT_LT(s.name.landmarks[p].y, h);
    }
    EXPECT_LT(s.name.landmarks[0].x, s.name.landmarks[1].x);  // left eye left of the right eye
    EXPECT_LT(s.name.landmarks[0].y, s.name.landmarks[2].y);  // eyes above the nose
    EXPECT_LT(s.name.landmarks[1].y, s.name.landmarks[2].y);
    // The snapshot is the frame's pixels at its crop, up to JPEG quality 100 losses, and the
    // crop keeps clear of the right and bottom edges.
    EXPECT_LT(s.mean_error, 3.0);
    EXPECT_LT(s.corner.x + w, image.cols - 2);
    EXPECT_LT(s.corner.y + h, image.rows - 2);
    EXPECT_EQ(s.track_id, 0);
    corners.insert({s.corner.x, s.corner.y});
  }
  EXPECT_EQ(corners.size(), 8u);  // eight different faces
  EXPECT_TRUE(slots.untouched(8));
  EXPECT_TRUE(slots.guards_intact());
}

TEST_F(FaceModelTest, MinimumSizeFiltersRealFaces) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, kFaceModel);
  FRAMELENS_REQUIRE_SHARED_FILE(image_path, "media/faces_8_children.jpg");
  load_face_model(1, model);
  const cv::Mat image = cv::imread(image_path.string(), cv::IMREAD_COLOR);
  ASSERT_EQ(
      detect_face(state, image, 1, 0, 0, false, slots.texts(), slots.names(), slots.track_ids()),
      8);
  int widest = 0;
  for (int slot = 0; slot < 8; ++slot)
    widest = std::max(widest, read_slot(slots, slot, image).name.width);
  // Only the widest crop(s) pass a minimum equal to their width; a negative one passes none.
  SnapshotSlotBuffers again;
  const int wide = detect_face(state, image, 1, widest, 0, false, again.texts(), again.names(),
                               again.track_ids());
  EXPECT_GE(wide, 1);
  EXPECT_LT(wide, 8);
  for (int slot = 0; slot < wide; ++slot)
    EXPECT_EQ(read_slot(again, slot, image).name.width, widest);
  const std::int32_t serial = state.face_serial.load();
  EXPECT_EQ(
      detect_face(state, image, 1, -1, 0, false, again.texts(), again.names(), again.track_ids()),
      0);
  EXPECT_EQ(state.face_serial.load(), serial);
}

std::vector<cv::Mat> read_clip(const fs::path& path) {
  cv::VideoCapture clip(path.string());
  std::vector<cv::Mat> frames;
  cv::Mat frame;
  while (clip.isOpened() && clip.read(frame)) frames.push_back(frame.clone());
  return frames;
}

TEST_F(FaceModelTest, TrackedFacesKeepTheirIdsFromFrameToFrame) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, kFaceModel);
  FRAMELENS_REQUIRE_SHARED_FILE(clip_path, "media/faces_walking_intel_mjpg.avi");
  load_face_model(2, model);
  const std::vector<cv::Mat> frames = read_clip(clip_path);
  ASSERT_EQ(frames.size(), 41u);
  // The tracker's time follows the clip (12 frames a second), however long each call takes.
  testing::SteppedClock clock;
  testing::put_face_tracker_on(state.registry.at(2), clock);

  std::vector<std::vector<Snapshot>> reported;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    clock.advance(std::chrono::milliseconds(83));
    SnapshotSlotBuffers buffers;
    const int filled = detect_face(state, frames[i], 2, 0, 0, true, buffers.texts(),
                                   buffers.names(), buffers.track_ids());
    std::vector<Snapshot> faces;
    for (int slot = 0; slot < filled; ++slot) faces.push_back(read_slot(buffers, slot, frames[i]));
    reported.push_back(std::move(faces));
  }

  // A face is first reported on the call after the one that opened its track.
  EXPECT_TRUE(reported[0].empty());
  int frames_with_faces = 0;
  std::set<int> ids;
  for (std::size_t i = 1; i < reported.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    if (!reported[i].empty()) ++frames_with_faces;
    std::set<int> in_frame;
    for (const Snapshot& s : reported[i]) {
      EXPECT_GE(s.track_id, 1);
      EXPECT_TRUE(in_frame.insert(s.track_id).second) << "id " << s.track_id << " twice";
      EXPECT_LT(s.mean_error, 3.0);
      ids.insert(s.track_id);
      // The same face on the frame before carries the same id.
      for (const Snapshot& before : reported[i - 1]) {
        const cv::Point2f d = s.centre() - before.centre();
        if (std::hypot(d.x, d.y) < 15.0f) {
          EXPECT_EQ(s.track_id, before.track_id) << "face at " << s.corner;
        }
        if (s.track_id == before.track_id) {
          EXPECT_LT(std::hypot(d.x, d.y), 40.0f) << "id " << s.track_id << " jumped";
        }
      }
    }
  }
  // Three people in view all along: faces on nearly every frame after the first, under few ids.
  EXPECT_GE(frames_with_faces, 38);
  EXPECT_GE(ids.size(), 1u);
  EXPECT_LE(ids.size(), 4u);
}

TEST_F(FaceModelTest, WithoutTrackingEveryFaceIsReportedAtOnceWithIdZero) {
  FRAMELENS_REQUIRE_SHARED_FILE(model, kFaceModel);
  FRAMELENS_REQUIRE_SHARED_FILE(clip_path, "media/faces_walking_intel_mjpg.avi");
  load_face_model(2, model);
  const std::vector<cv::Mat> frames = read_clip(clip_path);
  ASSERT_EQ(frames.size(), 41u);
  int total = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SnapshotSlotBuffers buffers;
    const int filled = detect_face(state, frames[i], 2, 0, 0, false, buffers.texts(),
                                   buffers.names(), buffers.track_ids());
    if (i == 0) {
      EXPECT_GE(filled, 1);
    }
    for (int slot = 0; slot < filled; ++slot) EXPECT_EQ(buffers.track_id(slot), 0);
    total += filled;
  }
  EXPECT_GE(total, 41);
}

TEST_F(FaceModelTest, RealJpegFileRoundTripsThroughBase64) {
  FRAMELENS_REQUIRE_SHARED_FILE(image_path, "media/faces_8_children.jpg");
  std::ifstream in(image_path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 1000u);
  const std::string text =
      base64_encode(bytes.data(), static_cast<int>(bytes.size()), state.base64_alphabet);
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(testing::base64_decode(text), bytes);
  EXPECT_EQ(decode_snapshot(text).size(), cv::Size(1024, 768));
}

}  // namespace
}  // namespace framelens
