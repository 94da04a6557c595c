// Named cameras in the config file: [cameras.NAME] sections with each camera's own source,
// analyses, classes, zones file, confidence and snapshots, and their mistakes.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/config_file.h"
#include "cli/options.h"
#include "testkit/temp_dir.h"

namespace framelens::app {
namespace {

// Writes config text to a file and runs it through the real command-line parser, then checks the
// cameras that come out. A test hands its text to parse_file, which saves it in the fixture's
// temporary folder and parses a command line that names it with --config, with extra arguments
// after it. An accepted file gives options, whose cameras are looked up by id; a refused one gives
// no options and a reason in err_text. GoogleTest builds a new fixture for each test, so tests
// share no folder, but the cases of one test write to the same path in turn.
class CameraSections : public ::testing::Test {
 protected:
  ParsedCommandLine parse_file(const std::string& text, std::vector<std::string> more = {}) {
    const std::filesystem::path path = dir.path() / "framelens.toml";
    framelens::testing::write_file(path, text);
    // The first element stands for the program name, as argv[0] does in main; without it the
    // parser would be handed --config in that place.
    std::vector<std::string> args = {"framelens", "--config", path.string()};
    args.insert(args.end(), more.begin(), more.end());
    // These pointers point into the strings of args, so args must be complete before this loop and
    // must outlive the parse call. Adding to args afterwards could move the strings and leave the
    // pointers dangling.
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
  }
  framelens::testing::TempDir dir;
};

// Looks a camera up by id, so the tests do not depend on the order in which the parser lists
// sections and plain keys. An unknown id throws, which fails the test with the id in the message.
// The reference points into options, which must outlive it.
const CameraSpec& camera(const Options& options, int id) {
  for (const CameraSpec& c : options.cameras) {
    if (c.id == id) return c;
  }
  throw std::runtime_error("no camera " + std::to_string(id));
}

TEST_F(CameraSections, TheExampleNamesTwoCamerasWithTheirOwnSettings) {
#if !defined(FRAMELENS_HAVE_MQTT)
  GTEST_SKIP() << "the example publishes with MQTT: it needs a program built with MQTT "
                  "(FRAMELENS_APP_MQTT=ON)";
#endif
  const ParsedCommandLine parsed = parse_file(kNamedCamerasExample);
  // Stops the test here when parsing failed, because the next line dereferences the optional.
  ASSERT_TRUE(parsed.options) << parsed.err_text;
  const Options& o = *parsed.options;
  ASSERT_EQ(o.cameras.size(), 2u);
  const CameraSpec& lobby = camera(o, 1);
  EXPECT_EQ(lobby.name, "lobby");
  EXPECT_EQ(camera_label(lobby), "camera 1 (lobby)");
  EXPECT_EQ(camera_key(lobby), "lobby");
  EXPECT_EQ(lobby.source, "rtsp://lobby.local/stream");
  EXPECT_TRUE(lobby.analyses.objects && lobby.analyses.track && !lobby.analyses.faces);
  EXPECT_EQ(lobby.classes, (ClassSet{0}));
  EXPECT_EQ(lobby.zones_file, "/etc/framelens/lobby-zones.json");
  EXPECT_TRUE(lobby.own_zones_file);
  // A camera's own confidence is a fraction, unlike the program-wide min_confidence_percent. It is
  // also optional: the gate camera below sets none and must come out unset, not as 0.
  EXPECT_EQ(lobby.min_confidence, 0.4);
  EXPECT_TRUE(lobby.object_snapshots);
  EXPECT_EQ(lobby.snapshot_classes, (ClassSet{0}));
  const CameraSpec& gate = camera(o, 2);
  EXPECT_EQ(gate.name, "gate");
  EXPECT_EQ(gate.classes, (ClassSet{0, 1, 2}));
  EXPECT_TRUE(gate.zones_file.empty());
  EXPECT_FALSE(gate.min_confidence);
  EXPECT_FALSE(gate.object_snapshots);
  EXPECT_EQ(o.mqtt.discovery_prefix, "homeassistant");
  EXPECT_EQ(o.mqtt.prefix, "framelens");
}

TEST_F(CameraSections, SectionsJoinTheFilesOwnKeys) {
  // The plain keys stand before the section header because in TOML a key after a header belongs to
  // that section. The plain keys give camera 1 and the section gives camera 5, which also takes
  // over objects and the class car, id 2.
  const ParsedCommandLine parsed = parse_file(
      "camera = [\"1=a.avi\"]\nobjects = true\nclasses = [\"car\"]\n"
      "[cameras.yard]\nid = 5\nsource = \"b.avi\"\nfaces = true\n",
      {"--every", "3"});
  ASSERT_TRUE(parsed.options) << parsed.err_text;
  const Options& o = *parsed.options;
  ASSERT_EQ(o.cameras.size(), 2u);
  EXPECT_EQ(camera(o, 1).source, "a.avi");
  EXPECT_EQ(camera(o, 5).source, "b.avi");
  EXPECT_EQ(camera(o, 5).name, "yard");
  EXPECT_TRUE(camera(o, 5).analyses.faces);
  EXPECT_TRUE(camera(o, 5).analyses.objects);  // objects = true is for every camera
  EXPECT_EQ(camera(o, 5).classes, (ClassSet{2}));
  EXPECT_TRUE(camera(o, 1).name.empty());
  EXPECT_EQ(o.every, 3);
}

TEST_F(CameraSections, MistakesTable) {
  struct Case {
    const char* file;
    const char* message_part;
  };
  // Each file is meant to fail for the one reason its message part names. For example, conf = 40
  // is refused because a camera's confidence is a fraction, and two sections with id 1 clash
  // although their names differ.
  const Case cases[] = {
      {"[cameras.lobby]\nsource = \"a.avi\"\nobjects = true\n", "give the camera's id"},
      {"[cameras.lobby]\nid = 1\nobjects = true\n", "give the camera's source"},
      {"[cameras.lobby]\nid = x\nsource = \"a.avi\"\n", "is not a camera id"},
      {"[cameras.lobby]\nid = 1\nsource = \"a.avi\"\ncolour = 3\n", "unknown key \"colour\""},
      {"[cameras.lobby]\nid = 1\nsource = \"a.avi\"\ntrack = 3\n", "track is true or false"},
      {"[cameras.12]\nid = 1\nsource = \"a.avi\"\nobjects = true\n", "not digits only"},
      {"[cameras.lobby]\nid = 1\nsource = \"a.avi\"\nobjects = true\nclasses = [\"persn\"]\n",
       "the nearest names are \"person\""},
      {"[cameras.a]\nid = 1\nsource = \"a.avi\"\nobjects = true\n"
       "[cameras.b]\nid = 1\nsource = \"b.avi\"\nobjects = true\n",
       "camera 1 is given twice"},
      {"[cameras]\nid = 1\n", "a section of its own"},
      {"[cameras.lobby]\nid = 1\nsource = \"a.avi\"\nobjects = true\nconf = 40\n",
       "--camera-conf of camera 1 is a fraction: 0.25 keeps objects at 25 % or more"},
      {"[other]\nid = 1\n", "the file has a section [other]"},
  };
  // The checks are EXPECT, not ASSERT, so one failing case does not hide the others; the file text
  // is printed to show which case it was.
  for (const Case& c : cases) {
    const ParsedCommandLine parsed = parse_file(c.file);
    EXPECT_FALSE(parsed.options) << c.file;
    EXPECT_NE(parsed.err_text.find(c.message_part), std::string::npos) << c.file << "\n"
                                                                       << parsed.err_text;
  }
}

}  // namespace
}  // namespace framelens::app
