// Object zones, a counting line and --classes on a real run: the first 150 frames of
// Debian's vtest.avi (pedestrians) with the small yolo-fastest network.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/program_runner.h"
#include "support/shared_files.h"
#include "testkit/temp_dir.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using framelens::testing::shared_file;
using testing::read_results;
using testing::run_program;

// Through the build machine's root as the test program sees it (its drive under Wine).
const fs::path kWalkingClip =
    FRAMELENS_HOST_ROOT "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// The walkway across the picture, and a line across it in the middle ("in": to the right).
constexpr const char kZones[] = R"({"1": {"units": "fractions",
    "zones": [{"name": "walkway", "polygon": [[0, 0.3], [1, 0.3], [1, 0.6], [0, 0.6]]}],
    "lines": [{"name": "middle", "points": [[0.5, 0.2], [0.5, 0.7]], "in": [0.9, 0.45]}]}})";

TEST(ObjectZonesModelTest, PersonsOnTheWalkwayAndAcrossTheLineOfVtest) {
#if defined(__MINGW32__)
  GTEST_SKIP() << "vtest.avi is MPEG-4 video, which the mingw-w64 build's OpenCV (no FFmpeg) "
                  "cannot read";
#endif
  const fs::path cfg = shared_file("models/yolo-fastest-1.1-xl.cfg");
  const fs::path weights = shared_file("models/yolo-fastest-1.1-xl.weights");
  if (cfg.empty() || weights.empty()) {
    GTEST_SKIP() << "needs the yolo-fastest model in "
                 << (framelens::testing::shared_dir() / "models").string();
  }
  if (!fs::exists(kWalkingClip)) GTEST_SKIP() << "needs " << kWalkingClip << " (opencv-doc)";
  framelens::testing::TempDir dir;
  std::ofstream(dir.path() / "zones.json") << kZones;
  const fs::path out = dir.path() / "out";
  const auto run =
      run_program({"--yolo-cfg", cfg.string(), "--yolo-weights", weights.string(), "--track",
                   "--classes", "person", "--zones", "zones.json", "--max-frames", "150", "--out",
                   out.string(), kWalkingClip.string()},
                  dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;

  // The tracks of tracks.jsonl, by track id, with the frames they span: persons only.
  std::multimap<int, std::pair<long long, long long>> tracks;
  for (const nlohmann::json& track : read_results(out / "tracks.jsonl")) {
    EXPECT_EQ(track["class"], "person") << track.dump();
    tracks.emplace(track["track_id"].get<int>(),
                   std::make_pair(track["first_frame"].get<long long>(),
                                  track["last_frame"].get<long long>()));
  }
  const auto names_a_track = [&](const nlohmann::json& event) {
    const auto [first, last] = tracks.equal_range(event["track_id"].get<int>());
    for (auto it = first; it != last; ++it) {
      const long long frame = event["frame"].get<long long>();
      if (frame >= it->second.first && frame <= it->second.second) return true;
    }
    return false;
  };

  long long entries = 0;
  long long exits = 0;
  long long in = 0;
  long long out_crossings = 0;
  for (const nlohmann::json& event : read_results(out / "zones.jsonl")) {
    SCOPED_TRACE(event.dump());
    EXPECT_EQ(event["class"], "person");
    EXPECT_TRUE(names_a_track(event));
    const std::string name = event["event"];
    if (name == "zone_enter") ++entries;
    if (name == "zone_exit") ++exits;
    if (name == "line_cross") ++(event["direction"] == "in" ? in : out_crossings);
  }
  // Persons walk the walkway and across its middle in these frames.
  EXPECT_GT(entries, 0);
  EXPECT_GT(in + out_crossings, 0);

  const auto results = read_results(out / "results.jsonl");
  ASSERT_EQ(results.size(), 150u);
  for (const nlohmann::json& line : results) {
    for (const nlohmann::json& object : line["objects"]) {
      ASSERT_EQ(object["class"], "person") << line.dump();
    }
  }
  const nlohmann::json& last = results.back();
  EXPECT_EQ(last["zone_counts"]["walkway"], entries - exits);
  EXPECT_EQ(last["line_totals"]["middle"]["in"], in);
  EXPECT_EQ(last["line_totals"]["middle"]["out"], out_crossings);
  std::cout << "vtest.avi, 150 frames: " << tracks.size() << " person tracks, " << entries
            << " zone entries, " << exits << " exits, " << last["zone_counts"]["walkway"]
            << " inside at the end; line in " << in << ", out " << out_crossings << "\n";
}

}  // namespace
}  // namespace framelens::app
