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

TEST(Summary, SourceWithNameKeepsTheNameWhole) {
  struct Case {
    const char* source;
    const char* name;
    std::size_t width;
    const char* expected;
  };
  const Case cases[] = {
      {"a.avi", "", 28, "a.avi"},
      {"a.avi", "lobby", 28, "a.avi (lobby)"},
      {"/data/recordings/entrance.mp4", "lobby", 20, "...rance.mp4 (lobby)"},
      {"/data/recordings/entrance.mp4", "", 12, "...rance.mp4"},
      {"/data/recordings/entrance.mp4", "lobby", 10, "...(lobby)"},  // too narrow for both
  };
  for (const Case& c : cases) {
    const std::string text = source_with_name(c.source, c.name, c.width);
    EXPECT_EQ(text, c.expected) << c.source << " " << c.name << " " << c.width;
    EXPECT_LE(text.size(), c.width);
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The summary at the widths of a terminal: every line fits; from 100 columns the full headers,
// below them abbreviated ones, below 60 a block per camera; the figures are there at each.
TEST(Summary, FitsTheTerminalsWidth) {
  CameraStats first;
  first.camera = 1;
  first.source = "rtsp://***@lobby.example.com:8554/cameras/entrance/main";
  first.frames_read = 12345;
  first.live = true;
  first.losses = 2;
  first.lost_seconds = 31.5;
  for (int i = 0; i < 3; ++i) first.add(frame_with({{0, 1}}, {4}, 1));
  CameraStats second;
  second.camera = 22;
  second.source = "/data/recordings/lot.mp4";
  second.name = "lot";  // named cameras show their names at every width
  second.frames_read = 7;
  second.add(frame_with({}, {}, 2));
  CallTimes setup;
  setup.add("updatecam", 120.0);
  struct Case {
    std::size_t columns;
    std::string counts_header;  // the first line of the counts, "" for blocks
  };
  const Case cases[] = {{0, "camera"}, {120, "camera"}, {100, "camera"}, {99, "cam"}, {80, "cam"},
                        {60, "cam"},   {59, ""},        {40, ""},        {30, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns");
    const std::string text = format_summary({first, second}, setup, c.columns);
    const std::vector<std::string> lines = lines_of(text);
    for (const std::string& line : lines) {
      if (c.columns > 0) {
        EXPECT_LT(line.size(), c.columns) << line;
      }
    }
    ASSERT_GE(lines.size(), 3u);
    if (c.counts_header.empty()) {
      EXPECT_NE(text.find("analysed 3"), std::string::npos) << text;
      EXPECT_NE(text.find("camera 1 "), std::string::npos) << text;
      EXPECT_NE(text.find("camera 22 "), std::string::npos) << text;
      EXPECT_NE(text.find("face tracks 1"), std::string::npos) << text;
      EXPECT_NE(text.find("losses 2"), std::string::npos) << text;
      EXPECT_NE(text.find("lost s 31.50"), std::string::npos) << text;
    } else {
      EXPECT_EQ(lines[2].substr(0, lines[2].find_first_not_of(' ')).size() + c.counts_header.size(),
                lines[2].find(c.counts_header) + c.counts_header.size());
      EXPECT_NE(text.find("12345"), std::string::npos) << text;
      EXPECT_NE(text.find("31.50"), std::string::npos) << text;
      EXPECT_NE(text.find("total"), std::string::npos) << text;
    }
    EXPECT_NE(text.find("updatecam"), std::string::npos) << text;
    EXPECT_NE(text.find("120.00"), std::string::npos) << text;
    EXPECT_NE(text.find(".mp4 (lot)"), std::string::npos) << text;
  }
  // Without a limit the table is the one summary.json mirrors, sources cut at 28 characters.
  EXPECT_EQ(format_summary({first, second}, setup, 0), format_summary({first, second}, setup));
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
