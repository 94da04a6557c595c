// Counting results and call times, the summary table and the progress lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/progress.h"
#include "run/summary.h"

namespace framelens::app {
namespace {

FrameResult frame_with(std::vector<std::pair<std::uint32_t, std::uint32_t>> tracks,
                       std::vector<int> faces, int vehicles) {
  FrameResult result;
  std::vector<ObjectResult> objects;
  for (const auto& [class_id, track] : tracks) {
    ObjectResult object;
    object.class_id = class_id;
    object.track = track;
    objects.push_back(object);
  }
  result.objects = objects;
  std::vector<FaceResult> face_results;
  for (int track : faces) {
    FaceResult face;
    face.track_id = track;
    face_results.push_back(face);
  }
  result.faces = face_results;
  result.vehicles = std::vector<VehicleResult>(static_cast<std::size_t>(vehicles));
  result.times_ms = {{"detect", 10.0}, {"detect_face", 2.0}};
  return result;
}

TEST(CameraStats, CountsResultsAndDistinctTracks) {
  CameraStats stats;
  stats.add(frame_with({{0, 1}, {0, 2}}, {0}, 1));
  stats.add(frame_with({{0, 1}, {2, 1}}, {3, 4}, 0));
  stats.add(frame_with({{0, 2}}, {3}, 2));
  EXPECT_EQ(stats.frames_analysed, 3);
  EXPECT_EQ(stats.objects, 5);
  EXPECT_EQ(stats.faces, 4);
  EXPECT_EQ(stats.vehicles, 3);
  EXPECT_EQ(stats.object_tracks.size(), 3u);  // person 1, person 2, car 1
  EXPECT_EQ(stats.face_tracks.size(), 2u);    // 0 is no track
  EXPECT_EQ(stats.times.by_entry_point().at("detect").size(), 3u);
}

TEST(Summary, TableHasCamerasTotalsAndTheEntryPointsThatRan) {
  CameraStats first;
  first.camera = 1;
  first.source = "/very/long/folder/name/of/the/first/video.avi";
  first.frames_read = 41;
  first.add(frame_with({{0, 1}}, {2}, 0));
  CameraStats second;
  second.camera = 2;
  second.source = "b.jpg";
  second.frames_read = 1;
  second.add(frame_with({{0, 1}}, {}, 1));
  CallTimes setup;
  setup.add("updatecam", 120.0);
  const std::string table = format_summary({first, second}, setup);
  EXPECT_NE(table.find("analysed"), std::string::npos);
  EXPECT_NE(table.find("...me/of/the/first/video.avi "), std::string::npos) << table;
  EXPECT_NE(table.find("total"), std::string::npos);
  EXPECT_NE(table.find("median ms"), std::string::npos);
  EXPECT_NE(table.find("p95 ms"), std::string::npos);
  EXPECT_NE(table.find("updatecam"), std::string::npos);
  EXPECT_NE(table.find("detect_face"), std::string::npos);
  EXPECT_EQ(table.find("detect_parking_lot"), std::string::npos);  // never called
  const nlohmann::json json = summary_json({first, second}, setup);
  EXPECT_EQ(json["cameras"][0]["frames_read"], 41);
  EXPECT_EQ(json["cameras"][1]["vehicles"], 1);
  EXPECT_EQ(json["entry_points"]["detect"]["calls"], 2);
  EXPECT_EQ(json["entry_points"]["detect"]["median_ms"], 10.0);
  EXPECT_EQ(json["entry_points"]["updatecam"]["p95_ms"], 120.0);
}

TEST(Progress, ExpectedFramesFollowEveryAndTheLimit) {
  EXPECT_EQ(expected_frames(41, 1, 0), 41);
  EXPECT_EQ(expected_frames(41, 5, 0), 9);  // frames 0, 5, ..., 40
  EXPECT_EQ(expected_frames(40, 5, 0), 8);
  EXPECT_EQ(expected_frames(41, 1, 10), 10);
  EXPECT_EQ(expected_frames(-1, 1, 0), -1);
  EXPECT_EQ(expected_frames(-1, 2, 7), 7);
}

TEST(Progress, LinesShowDoneTotalRateAndTimeLeft) {
  EXPECT_EQ(progress_line(1, 10, 40, 2.0, false), "camera 1 10/40 frames  5.0 fps  0:06 left");
  EXPECT_EQ(progress_line(2, 12, 24, 1.0, true),
            "camera 2 [############............] 12/24 frames  12.0 fps  0:01 left");
  EXPECT_EQ(progress_line(3, 24, 24, 2.0, true),
            "camera 3 [########################] 24/24 frames  12.0 fps");
  EXPECT_EQ(progress_line(4, 7, -1, 1.0, true), "camera 4  7 frames  7.0 fps");
}

}  // namespace
}  // namespace framelens::app
