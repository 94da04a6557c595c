// The zones file as an attacker would write it, against the whole program on one image with
// --annotate: coordinates past the stated range, keys that are not a camera's id, a camera given
// twice, more zones than a camera may have, names that would steer the terminal. Each case names
// the exit code and the message.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "support/fake_program.h"
#include "zones/zone_bounds.h"

namespace framelens::app {
namespace {

using ZonesFileProgramTest = testing::FakeProgramTest;

const char kTriangle[] = R"([[0, 0], [50, 0], [0, 50]])";

std::string one_zone(const std::string& key, const std::string& name, const std::string& polygon,
                     const std::string& units = "pixels") {
  return "{\"" + key + "\": {\"units\": \"" + units + "\", \"zones\": [{\"name\": \"" + name +
         "\", \"polygon\": " + polygon + "}]}}";
}

std::string many_zones(std::size_t count) {
  std::string zones;
  for (std::size_t i = 0; i < count; ++i) {
    zones += (i > 0 ? ", " : "") + std::string("{\"name\": \"Z") + std::to_string(i) +
             "\", \"polygon\": " + kTriangle + "}";
  }
  return "{\"1\": {\"zones\": [" + zones + "]}}";
}

TEST_F(ZonesFileProgramTest, HostileZonesFilesTable) {
  const struct {
    const char* name;
    std::string file;
    int exit_code;
    std::string message;
  } cases[] = {
      {"coordinate past int", one_zone("1", "A", "[[0, 0], [3e9, 0], [0, 3e9]]"), 2,
       "camera \"1\", zone 0 (\"A\"), point 1 [3000000000.0, 0]: x = 3000000000 is outside 0 to "
       "1000000 pixels"},
      {"coordinate just past the bound", one_zone("1", "A", "[[0, 0], [10, 0], [0, 1000001]]"), 2,
       "zone 0 (\"A\"), point 2 [0, 1000001]: y = 1000001 is outside 0 to 1000000 pixels"},
      {"negative coordinate", one_zone("1", "A", "[[0, 0], [-1, 0], [0, 9]]"), 2,
       "point 1 [-1, 0]: x = -1 is outside 0 to 1000000 pixels"},
      {"fraction above one", one_zone("1", "A", "[[0, 0], [1.5, 0], [0, 1]]", "fractions"), 2,
       "point 1 [1.5, 0]: x = 1.5 is outside 0 to 1 (fractions of the frame)"},
      {"key with a space", one_zone(" 1", "A", kTriangle), 2,
       "camera \" 1\": the key must be a camera id, written as digits only"},
      {"key with a plus", one_zone("+1", "A", kTriangle), 2,
       "camera \"+1\": the key must be a camera id, written as digits only"},
      {"key with a leading zero", one_zone("01", "A", kTriangle), 2,
       "camera \"01\": the key must be a camera id, written as digits only"},
      {"camera twice",
       "{\"1\": {\"zones\": [{\"name\": \"A\", \"polygon\": " + std::string(kTriangle) +
           "}]}, \"1\": {\"zones\": [{\"name\": \"B\", \"polygon\": " + kTriangle + "}]}}",
       2, "camera \"1\" appears twice"},
      {"polygon twice in a zone",
       "{\"1\": {\"zones\": [{\"name\": \"A\", \"polygon\": " + std::string(kTriangle) +
           ", \"polygon\": " + kTriangle + "}]}}",
       2, "key \"polygon\" appears twice in one object"},
      {"one zone more than a camera may have", many_zones(kMostZonesPerCamera + 1), 2,
       "camera \"1\": 257 zones, more than the 256 a camera may have"},
      {"the most zones a camera may have", many_zones(kMostZonesPerCamera), 0, "occupancy.png"},
      {"escape sequence in a working zone's name", one_zone("1", "\\u001b[2JB", kTriangle), 0,
       "\\x1b[2JB"},
      {"escape sequence in a name",
       one_zone("1", "\\u001b[2J\\u001b[31mA", "[[0, 0], [-5, 0], [0, 9]]"), 2,
       "zone 0 (\"\\u001b[2J\\u001b[31mA\"), point 1 [-5, 0]"},
  };
  const std::filesystem::path image = media("lot.png");
  ASSERT_TRUE(cv::imwrite(image.string(), testing::textured_frame(160, 120, 0)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(out());
    framelens::testing::write_file(dir.path() / "zones.json", c.file);
    const auto run =
        run_fake({"--parking", "--parking-zones", "zones.json", "--annotate", image.string()});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
    if (c.exit_code == 0) {
      // The chart of the most zones a camera may have stays a picture of modest size.
      const cv::Mat chart = cv::imread((out() / "occupancy.png").string());
      ASSERT_FALSE(chart.empty());
      EXPECT_LE(chart.rows, 7300);
    } else {
      EXPECT_FALSE(std::filesystem::exists(out() / "results.jsonl"));
    }
  }
}

}  // namespace
}  // namespace framelens::app
