// Turning what the library wrote into result lines, and writing them from many threads.
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frames/frame_result.h"
#include "outputs/results_writer.h"
#include "support/program_runner.h"
#include "testkit/temp_dir.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;

// Follows a detection from the library's raw record to a line in results.jsonl. object_from_record
// copies the record and unpacks its track number, meets_confidence decides whether an object is
// kept, to_json builds the line and ResultsWriter puts lines and snapshots on disk. sample_result
// supplies one filled frame to both the field-by-field JSON test and the threaded writer test, so
// a change to its values must be matched in the expectations of the former.
TEST(TrackIds, UnpackTheClassPartAgain) {
  EXPECT_EQ(unpack_track(2u * kTrackIdsPerClass + 17u, 2), 17u);
  EXPECT_EQ(unpack_track(5u, 0), 5u);
  // The sum, 4299999999, no longer fits in 32 bits and is stored as 5032703. Taking 42 * 100000000
  // away modulo 2^32 gives 99999999 again.
  EXPECT_EQ(unpack_track(42u * kTrackIdsPerClass + 99999999u, 42), 99999999u);
  // From class 43 on the packed value wraps modulo 2^32; the record's class undoes it.
  const std::uint32_t wrapped = 43u * kTrackIdsPerClass + 1u;
  // 4300000001 less 2^32 is 5032705, which alone looks like a small track number of class 0. That
  // is why unpacking needs the class from the record.
  EXPECT_EQ(wrapped, static_cast<std::uint32_t>((43ull * 100000000ull + 1ull) % (1ull << 32)));
  EXPECT_EQ(unpack_track(wrapped, 43), 1u);
  EXPECT_EQ(unpack_track(79u * kTrackIdsPerClass + 12345u, 79), 12345u);
}

TEST(TrackIds, OnlyTrackedCamerasGetATrack) {
  // The packed number is 200000017: class 2 times 100000000, plus track 17. The raw value is kept
  // as it came, next to the unpacked one.
  const DetectionRecord record{10, 20, 30, 40, 912, 2, 2u * kTrackIdsPerClass + 17u};
  const ObjectResult tracked = object_from_record(record, true);
  EXPECT_EQ(tracked.box, cv::Rect(10, 20, 30, 40));
  EXPECT_EQ(tracked.confidence_permille, 912);
  EXPECT_EQ(tracked.class_id, 2u);
  EXPECT_EQ(tracked.raw_track_id, 200000017u);
  ASSERT_TRUE(tracked.track);
  EXPECT_EQ(*tracked.track, 17u);
  // The same record still carries a packed number, but without tracking it must not show up as a
  // track.
  EXPECT_FALSE(object_from_record(record, false).track);
}

TEST(Confidence, ThresholdInPercentAgainstPerMille) {
  struct Case {
    int permille;
    double percent;
    bool kept;
  };
  // Per mille is ten times percent, so 87.5 % meets 875 exactly and 874 falls just short. The
  // limit itself is kept, at both ends of the range.
  const Case cases[] = {{0, 0.0, true},      {1, 0.0, true},     {499, 50.0, false},
                        {500, 50.0, true},   {875, 87.5, true},  {874, 87.5, false},
                        {1000, 100.0, true}, {999, 100.0, false}};
  for (const Case& c : cases) {
    ObjectResult object;
    object.confidence_permille = c.permille;
    EXPECT_EQ(meets_confidence(object, c.percent), c.kept) << c.permille << " at " << c.percent;
  }
}

FrameResult sample_result() {
  FrameResult result;
  result.camera = 3;
  result.frame = 12;
  result.timestamp_ms = 1000.0;
  result.wall_time = WallClock::time_point(std::chrono::milliseconds(1798050813123LL));
  result.width = 480;
  result.height = 270;
  // The first object is tracked and of class 0, where packing adds nothing, so its raw and
  // unpacked numbers are both 9. The second is built as untracked, to show that its track is left
  // out.
  result.objects =
      std::vector<ObjectResult>{object_from_record(DetectionRecord{1, 2, 3, 4, 875, 0, 9}, true),
                                object_from_record(DetectionRecord{5, 6, 7, 8, 250, 2, 0}, false)};
  FaceResult face;
  face.slot = 0;
  face.track_id = 4;
  // The name holds three x-y pairs, (10, 12), (30, 12) and (20, 25), then the size 60 by 70. The
  // parsed form is taken from this text, so the landmark checks depend on it.
  face.name = "10-12-30-12-20-25_60-70";
  face.parsed = parse_snapshot_name(face.name);
  face.jpeg_bytes = 1234;
  face.snapshot_file = "snapshots/x.jpg";
  face.crop_box = cv::Rect(100, 50, 60, 70);
  result.faces = std::vector<FaceResult>{face};
  result.times_ms = {{"detect", 12.5}, {"detect_face", 3.25}};
  return result;
}

TEST(ResultJson, HoldsEveryFieldOfTheFrame) {
  const nlohmann::json line = to_json(sample_result());
  EXPECT_EQ(line["camera"], 3);
  EXPECT_EQ(line["frame"], 12);
  EXPECT_EQ(line["timestamp_ms"], 1000.0);
  EXPECT_EQ(line["wall_time"], "2026-12-23T18:33:33.123Z");
  EXPECT_EQ(line["width"], 480);
  EXPECT_EQ(line["height"], 270);
  ASSERT_EQ(line["objects"].size(), 2u);
  const nlohmann::json& person = line["objects"][0];
  EXPECT_EQ(person["class"], "person");
  EXPECT_EQ(person["class_id"], 0);
  EXPECT_DOUBLE_EQ(person["confidence"].get<double>(), 0.875);
  EXPECT_EQ(person["box"], (nlohmann::json{{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}));
  EXPECT_EQ(person["track_id"], 9);
  EXPECT_EQ(person["raw_track_id"], 9);
  const nlohmann::json& car = line["objects"][1];
  EXPECT_EQ(car["class"], "car");
  EXPECT_FALSE(car.contains("track_id"));  // that camera does not track
  const nlohmann::json& face = line["faces"][0];
  EXPECT_EQ(face["track_id"], 4);
  EXPECT_EQ(face["name"], "10-12-30-12-20-25_60-70");
  EXPECT_EQ(face["landmarks"][1], (nlohmann::json{{"x", 30}, {"y", 12}}));
  // Landmarks are relative to the crop, so its corner is added: (100 + 20, 50 + 25) gives (120,
  // 75).
  EXPECT_EQ(face["landmarks_in_frame"][2], (nlohmann::json{{"x", 120}, {"y", 75}}));
  EXPECT_EQ(face["size"], (nlohmann::json{{"width", 60}, {"height", 70}}));
  EXPECT_EQ(face["crop_box"]["x"], 100);
  EXPECT_EQ(face["snapshot"], "snapshots/x.jpg");
  EXPECT_EQ(face["jpeg_bytes"], 1234);
  EXPECT_FALSE(face.contains("problem"));
  // sample_result never sets the vehicles, and an unset list leaves its key out of the line
  // altogether.
  EXPECT_FALSE(line.contains("vehicles"));  // not analysed on this camera
  EXPECT_EQ(line["times_ms"]["detect"], 12.5);
}

TEST(ResultJson, ImagesHaveNoTimestampAndVehiclesHaveTheirKind) {
  FrameResult result;
  result.file = "a.jpg";
  // Only the vehicles are set here, so the line must have neither objects nor faces. Kinds 0 and 3
  // cover two different names.
  result.vehicles = std::vector<VehicleResult>{{cv::Rect(1, 2, 50, 60), 0}, {cv::Rect(), 3}};
  const nlohmann::json line = to_json(result);
  EXPECT_FALSE(line.contains("timestamp_ms"));  // left out, not null
  EXPECT_EQ(line["file"], "a.jpg");
  EXPECT_EQ(line["vehicles"][0]["kind"], 0);
  EXPECT_EQ(line["vehicles"][0]["kind_name"], "vehicle");
  EXPECT_EQ(line["vehicles"][1]["kind_name"], "other");
  EXPECT_FALSE(line.contains("objects"));
  EXPECT_FALSE(line.contains("faces"));
}

TEST(ResultsWriter, LinesFromManyThreadsStayWhole) {
  framelens::testing::TempDir dir;
  const fs::path out = dir.path() / "out";
  {
    // The folder does not exist yet; constructing the writer creates it along with snapshots/. The
    // inner scope destroys the writer before the file is read back.
    ResultsWriter writer(out);
    EXPECT_TRUE(fs::is_directory(out / "snapshots"));
    std::vector<std::thread> threads;
    for (int camera = 1; camera <= 4; ++camera) {
      // The camera number is captured by value because the loop goes on changing it, whereas the
      // writer is deliberately shared. Each thread fills its own result, leaving the writer as the
      // only thing they contend for.
      threads.emplace_back([&writer, camera] {
        FrameResult result = sample_result();
        result.camera = camera;
        for (int frame = 0; frame < 100; ++frame) {
          result.frame = frame;
          writer.write(result);
        }
      });
    }
    // The threads hold a reference to the writer, so they must all have finished before the scope
    // ends and destroys it.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(writer.write_snapshot("a.jpg", {1, 2, 3}), "snapshots/a.jpg");
  }
  const auto lines = testing::read_results(out / "results.jsonl");
  ASSERT_EQ(lines.size(), 400u);
  // A camera seen for the first time starts at 0. Lines of different cameras may interleave
  // freely, but within one camera a lost, repeated or swapped frame breaks the count.
  std::map<int, int> next_frame;
  for (const nlohmann::json& line : lines) {
    const int camera = line["camera"];
    EXPECT_EQ(line["frame"], next_frame[camera]++);  // each camera's frames in order
  }
  EXPECT_EQ(testing::read_text(out / "snapshots" / "a.jpg"), std::string("\x01\x02\x03"));
}

TEST(ResultsWriter, StartsResultsAfresh) {
  framelens::testing::TempDir dir;
  // The old line must be gone although nothing is written afterwards: constructing the writer is
  // enough to empty the file.
  framelens::testing::write_file(dir.path() / "results.jsonl", "old\n");
  { ResultsWriter writer(dir.path()); }
  EXPECT_EQ(testing::read_text(dir.path() / "results.jsonl"), "");
}

}  // namespace
}  // namespace framelens::app
