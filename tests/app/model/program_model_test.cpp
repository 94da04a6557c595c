// End-to-end runs of the framelens program with the real library on the shared models and
// media: yolo-fastest laid out as the YOLOv4 files, SCRFD, and YOLOX-nano in the YOLOv6 form as
// the parking model.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "framelens/framelens.h"
#include "support/program_runner.h"
#include "support/shared_files.h"
#include "testkit/temp_dir.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using testing::read_results;
using testing::run_program;

// The model options every run uses; empty when a model is absent (the test then skips).
std::vector<std::string> model_args() {
  const fs::path cfg = framelens::testing::shared_file("models/yolo-fastest-1.1-xl.cfg");
  const fs::path weights = framelens::testing::shared_file("models/yolo-fastest-1.1-xl.weights");
  const fs::path face =
      framelens::testing::shared_file("models/scrfd_2.5g_bnkps_shape640x640.onnx");
  const fs::path parking = framelens::testing::shared_file("models/yolox_nano_yolov6io_416.onnx");
  if (cfg.empty() || weights.empty() || face.empty() || parking.empty()) return {};
  return {"--yolo-cfg",   cfg.string(),  "--yolo-weights",  weights.string(),
          "--face-model", face.string(), "--parking-model", parking.string()};
}

#define REQUIRE_MODELS()                                                    \
  const std::vector<std::string> models = model_args();                     \
  if (models.empty()) {                                                     \
    GTEST_SKIP() << "needs the yolo-fastest, SCRFD and YOLOX models in "    \
                 << (framelens::testing::shared_dir() / "models").string(); \
  }

class ProgramModelTest : public ::testing::Test {
 protected:
  fs::path out() const { return dir.path() / "out"; }
  testing::ProgramRun run(const std::vector<std::string>& models, std::vector<std::string> args,
                          const fs::path& out_dir) {
    args.insert(args.begin(), models.begin(), models.end());
    args.insert(args.end(), {"--out", out_dir.string()});
    return run_program(args, dir.path());
  }
  framelens::testing::TempDir dir;
};

// The size at the end of a snapshot file name: "..._W-H.jpg".
std::optional<cv::Size> size_in_name(const std::string& file) {
  const std::size_t underscore = file.rfind('_');
  const std::size_t dash = file.rfind('-');
  if (underscore == std::string::npos || dash == std::string::npos || dash < underscore ||
      file.size() < 4 || file.compare(file.size() - 4, 4, ".jpg") != 0) {
    return std::nullopt;
  }
  try {
    return cv::Size(std::stoi(file.substr(underscore + 1, dash - underscore - 1)),
                    std::stoi(file.substr(dash + 1, file.size() - 4 - dash - 1)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int count_class(const nlohmann::json& line, const std::string& name) {
  if (!line.contains("objects")) return 0;
  return static_cast<int>(
      std::count_if(line["objects"].begin(), line["objects"].end(),
                    [&](const nlohmann::json& o) { return o["class"] == name; }));
}

TEST_F(ProgramModelTest, WalkingFacesWithObjectsTrackingAndFaces) {
  REQUIRE_MODELS();
  FRAMELENS_REQUIRE_SHARED_FILE(video, "media/faces_walking_intel_mjpg.avi");
  const auto result =
      run(models, {"--track", "--track-faces", "--snapshots", "all", "--annotate", video.string()},
          out());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("init ImgProcessing yolov4.weights"), std::string::npos);

  const auto lines = read_results(out() / "results.jsonl");
  ASSERT_EQ(lines.size(), 41u);  // one per frame
  int frames_with_person = 0;
  std::map<int, int> frames_per_face_track;
  std::set<std::uint32_t> person_tracks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const nlohmann::json& line = lines[i];
    EXPECT_EQ(line["camera"], 1);
    EXPECT_EQ(line["frame"], i);
    EXPECT_EQ(line["width"], 480);
    EXPECT_EQ(line["height"], 270);
    if (count_class(line, "person") > 0) ++frames_with_person;
    for (const nlohmann::json& object : line["objects"]) {
      ASSERT_TRUE(object.contains("track_id")) << object;
      if (object["class"] == "person")
        person_tracks.insert(object["track_id"].get<std::uint32_t>());
      if (object["class_id"].get<int>() < 43) {  // no wrap: the plain remainder is the track
        EXPECT_EQ(object["raw_track_id"].get<std::uint32_t>() % kTrackIdsPerClass,
                  object["track_id"]);
      }
    }
    const nlohmann::json& faces = line["faces"];
    if (i == 0) {
      EXPECT_TRUE(faces.empty()) << "a tracked face is first reported on the next frame";
      continue;
    }
    EXPECT_FALSE(faces.empty()) << "frame " << i;
    std::set<int> tracks_in_frame;
    for (const nlohmann::json& face : faces) {
      EXPECT_GE(face["track_id"].get<int>(), 1);
      EXPECT_TRUE(tracks_in_frame.insert(face["track_id"].get<int>()).second)
          << "two faces with one track in frame " << i;
      ++frames_per_face_track[face["track_id"].get<int>()];
      EXPECT_FALSE(face.contains("problem")) << face;
      // The snapshot opens as a JPEG of the size its file name says.
      const std::string file = face["snapshot"];
      const auto size = size_in_name(file);
      ASSERT_TRUE(size) << file;
      const cv::Mat snapshot = cv::imread((out() / file).string());
      ASSERT_FALSE(snapshot.empty()) << file;
      EXPECT_EQ(snapshot.size(), *size) << file;
      EXPECT_EQ(fs::file_size(out() / file), face["jpeg_bytes"].get<std::size_t>());
      ASSERT_FALSE(face["crop_box"].is_null()) << "snapshot not found in frame " << i;
      EXPECT_EQ(face["crop_box"]["width"], snapshot.cols);
    }
  }
  EXPECT_GE(frames_with_person, 30);
  EXPECT_FALSE(person_tracks.empty());
  // Three people walk through the clip: their faces keep their track ids over many frames.
  ASSERT_FALSE(frames_per_face_track.empty());
  int longest = 0;
  for (const auto& [track, frames] : frames_per_face_track) longest = std::max(longest, frames);
  EXPECT_GE(longest, 30) << "no face track lasted";
  EXPECT_LE(frames_per_face_track.size(), 9u) << "face track ids are not stable";

  cv::VideoCapture annotated((out() / "annotated" / "camera1.avi").string());
  ASSERT_TRUE(annotated.isOpened());
  EXPECT_EQ(annotated.get(cv::CAP_PROP_FRAME_COUNT), 41.0);
  EXPECT_NE(result.err.find("framelens summary"), std::string::npos);
}

TEST_F(ProgramModelTest, ImagesWithObjectsAndParking) {
  REQUIRE_MODELS();
  FRAMELENS_REQUIRE_SHARED_FILE(dog, "media/dog.jpg");
  FRAMELENS_REQUIRE_SHARED_FILE(parking, "media/parking_cctv_qengineering.jpg");
  const auto result = run(models,
                          {"--camera", "1=" + dog.string(), "--camera", "2=" + parking.string(),
                           "--objects", "--parking", "--annotate"},
                          out());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::map<int, nlohmann::json> by_camera;
  for (const nlohmann::json& line : read_results(out() / "results.jsonl")) {
    EXPECT_FALSE(by_camera.count(line["camera"])) << "one line per image";
    by_camera[line["camera"]] = line;
  }
  ASSERT_EQ(by_camera.size(), 2u);
  const nlohmann::json& dog_line = by_camera[1];
  EXPECT_EQ(dog_line["width"], 768);
  EXPECT_FALSE(dog_line.contains("timestamp_ms"));
  EXPECT_GE(count_class(dog_line, "dog"), 1) << dog_line["objects"];
  // The bicycle box holds the dog's, so the overlap suppression keeps only the dog.
  EXPECT_GE(count_class(dog_line, "car"), 1) << "the truck is reported as a car";
  EXPECT_EQ(count_class(dog_line, "truck"), 0);
  const nlohmann::json& lot = by_camera[2];
  int vehicles = 0;
  for (const nlohmann::json& vehicle : lot["vehicles"]) {
    EXPECT_GE(vehicle["box"]["width"].get<int>(), 50);
    EXPECT_GE(vehicle["box"]["height"].get<int>(), 50);
    if (vehicle["kind"] == 0) ++vehicles;
  }
  EXPECT_GE(vehicles, 5) << lot["vehicles"];
  EXPECT_LE(lot["vehicles"].size(), 10u);
  EXPECT_GE(count_class(lot, "car"), 5) << lot["objects"];
  for (const char* name : {"camera1_dog.jpg", "camera2_parking_cctv_qengineering.jpg"}) {
    EXPECT_FALSE(cv::imread((out() / "annotated" / name).string()).empty()) << name;
  }
}

// A short clip panning over dog.jpg, as a second real source.
fs::path write_dog_pan(const fs::path& dog, const fs::path& path, int frames) {
  const cv::Mat image = cv::imread(dog.string());
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0,
                         cv::Size(640, 480), true);
  for (int i = 0; i < frames; ++i) writer.write(image(cv::Rect(4 * i, 3 * i, 640, 480)).clone());
  return path;
}

std::vector<nlohmann::json> lines_of(const std::vector<nlohmann::json>& lines, int camera) {
  std::vector<nlohmann::json> mine;
  for (const nlohmann::json& line : lines) {
    if (line["camera"] == camera) mine.push_back(line);
  }
  return mine;
}

TEST_F(ProgramModelTest, TwoCamerasAtOnceGiveIndependentResults) {
  REQUIRE_MODELS();
  FRAMELENS_REQUIRE_SHARED_FILE(video, "media/faces_walking_intel_mjpg.avi");
  FRAMELENS_REQUIRE_SHARED_FILE(dog, "media/dog.jpg");
  const fs::path pan = write_dog_pan(dog, dir.path() / "dog_pan.avi", 15);

  const auto both = run(
      models,
      {"--camera", "1=" + video.string(), "--camera", "2=" + pan.string(), "--track", "--faces=1"},
      out());
  ASSERT_EQ(both.exit_code, 0) << both.err;
  const auto alone =
      run(models, {"--camera", "2=" + pan.string(), "--track"}, dir.path() / "alone");
  ASSERT_EQ(alone.exit_code, 0) << alone.err;

  const auto lines = read_results(out() / "results.jsonl");
  const auto walking = lines_of(lines, 1);
  const auto panning = lines_of(lines, 2);
  ASSERT_EQ(walking.size(), 41u);
  ASSERT_EQ(panning.size(), 15u);
  for (std::size_t i = 0; i < panning.size(); ++i) {
    EXPECT_EQ(panning[i]["frame"], i);
    EXPECT_EQ(panning[i]["width"], 640);
    EXPECT_FALSE(panning[i].contains("faces"));
  }
  int walking_persons = 0;
  for (const nlohmann::json& line : walking) walking_persons += count_class(line, "person");
  EXPECT_GT(walking_persons, 0);
  int dogs = 0;
  for (const nlohmann::json& line : panning) dogs += count_class(line, "dog");
  EXPECT_GE(dogs, 10);

  // Camera 2 alone finds the same objects with the same track ids: the first camera's frames
  // and tracks never reach it.
  const auto solo = read_results(dir.path() / "alone" / "results.jsonl");
  ASSERT_EQ(solo.size(), panning.size());
  for (std::size_t i = 0; i < solo.size(); ++i) {
    const nlohmann::json& a = solo[i]["objects"];
    const nlohmann::json& b = panning[i]["objects"];
    ASSERT_EQ(a.size(), b.size()) << "frame " << i;
    for (std::size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(a[k]["class_id"], b[k]["class_id"]) << "frame " << i;
      EXPECT_EQ(a[k]["track_id"], b[k]["track_id"]) << "frame " << i;
      EXPECT_NEAR(a[k]["box"]["x"].get<int>(), b[k]["box"]["x"].get<int>(), 2) << "frame " << i;
    }
  }
}

TEST_F(ProgramModelTest, MissingModelUnreadableSourceAndBadArgumentStopBeforeResults) {
  REQUIRE_MODELS();
  FRAMELENS_REQUIRE_SHARED_FILE(video, "media/faces_walking_intel_mjpg.avi");
  std::vector<std::string> without_face = models;
  const auto face = std::find(without_face.begin(), without_face.end(), "--face-model");
  ASSERT_NE(face, without_face.end());
  *(face + 1) = (dir.path() / "no_such_face_model.onnx").string();

  const auto missing = run(without_face, {"--objects", "--faces", video.string()}, out());
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find((dir.path() / "no_such_face_model.onnx").string() +
                             " (--face-model, for --faces) is missing"),
            std::string::npos)
      << missing.err;
  EXPECT_NE(missing.err.find("scrfd_2.5g_bnkps_shape640x640.onnx for --faces"), std::string::npos);
  EXPECT_FALSE(fs::exists(out() / "results.jsonl"));

  framelens::testing::write_file(dir.path() / "garbage.avi", std::string(4096, 'x'));
  const auto unreadable = run(models, {"--objects", (dir.path() / "garbage.avi").string()}, out());
  EXPECT_EQ(unreadable.exit_code, 2);
  EXPECT_NE(unreadable.err.find("camera 1: "), std::string::npos) << unreadable.err;
  EXPECT_NE(unreadable.err.find("garbage.avi"), std::string::npos) << unreadable.err;
  EXPECT_EQ(unreadable.out.find("init ImgProcessing"), std::string::npos)
      << "no model is loaded for a source that cannot be read";
  EXPECT_FALSE(fs::exists(out() / "results.jsonl"));

  const auto bad = run(models, {"--objects", "--every", "-3", video.string()}, out());
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("--every"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(out() / "results.jsonl"));
}

}  // namespace
}  // namespace framelens::app
