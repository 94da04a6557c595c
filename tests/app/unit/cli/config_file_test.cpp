// --config FILE: a deployment as one TOML or INI file, the command line overriding it, and a
// wrong key named.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/config_file.h"
#include "cli/options.h"
#include "support/command_line.h"
#include "testkit/temp_dir.h"

namespace framelens::app {
namespace {

using testing::camera;
using testing::parse;

namespace fs = std::filesystem;

// Checks how a config file and the command line combine into one set of options. Tests write a
// TOML or INI file into the fixture's temporary folder, pass its path after --config to the shared
// parse helper, and then read the options or the error text. The built-in example text is used
// twice: it must parse into a full deployment, and it must appear unchanged in the help. The
// fixture is built anew for each test, so files of one test are not seen by another.
class ConfigFile : public ::testing::Test {
 protected:
  // Returns the path as a string so that the call can stand directly in an argument list after
  // --config. The name is free, which lets a test choose the .toml or .ini ending.
  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir.path() / name;
    framelens::testing::write_file(path, text);
    return path.string();
  }
  framelens::testing::TempDir dir;
};

// Ties the example to the values it stands for: changing the text of kConfigExample means changing
// the numbers here too.
TEST_F(ConfigFile, TheExampleHoldsAWholeDeployment) {
  const ParsedCommandLine parsed = parse({"--config", write("framelens.toml", kConfigExample)});
  ASSERT_TRUE(parsed.options) << parsed.err_text;
  const Options& o = *parsed.options;
  EXPECT_EQ(o.models_dir, "/opt/framelens/models");
  EXPECT_EQ(o.out_dir, "/var/lib/framelens/run");
  // An ASSERT, because the lookups by id below make sense only if the three cameras are there.
  ASSERT_EQ(o.cameras.size(), 3u);
  EXPECT_EQ(camera(o, 1).source, "rtsp://lobby.local/stream");
  EXPECT_EQ(camera(o, 3).source, "/data/lot.mp4");
  const CameraAnalyses& a1 = camera(o, 1).analyses;
  const CameraAnalyses& a2 = camera(o, 2).analyses;
  const CameraAnalyses& a3 = camera(o, 3).analyses;
  // Each camera's flags are checked both ways, so an analysis leaking from one camera to another
  // fails. Camera 1 also has its own minimum face size of 60 by 70, while camera 2 keeps 0 by 0,
  // of which the width is checked.
  EXPECT_TRUE(a1.objects && a1.track && a1.faces && a1.track_faces && !a1.parking);
  EXPECT_EQ(a1.min_face_width, 60);
  EXPECT_EQ(a1.min_face_height, 70);
  EXPECT_TRUE(a2.objects && a2.track && !a2.faces && !a2.parking);
  EXPECT_EQ(a2.min_face_width, 0);
  EXPECT_TRUE(a3.objects && !a3.track && !a3.faces && a3.parking);
  EXPECT_EQ(o.every, 2);
  // This setting is in percent, so 40.0 here means what a camera's own fraction writes as 0.4.
  EXPECT_EQ(o.min_confidence_percent, 40.0);
  EXPECT_EQ(o.reconnect_max_seconds, 30.0);
  EXPECT_TRUE(o.annotate);
}

TEST_F(ConfigFile, TheCommandLineOverridesTheFile) {
  const std::string file = write("run.toml",
                                 "camera = [\"1=a.avi\", \"2=b.avi\"]\n"
                                 "objects = true\n"
                                 "every = 4\n"
                                 "out = \"from-file\"\n"
                                 "max-frames = 10\n"
                                 "realtime = true\n");
  // Three kinds of merging meet here. A value given in both places, such as every with 4 in the
  // file and 2 here, takes the command line's; a key given only in the file stays; and --faces=2
  // adds faces to camera 2 without taking away the file's objects = true.
  const ParsedCommandLine parsed =
      parse({"--config", file, "--every", "2", "--out", "from-command-line", "--faces=2"});
  ASSERT_TRUE(parsed.options) << parsed.err_text;
  const Options& o = *parsed.options;
  EXPECT_EQ(o.every, 2);
  EXPECT_EQ(o.out_dir, "from-command-line");
  EXPECT_EQ(o.max_frames, 10);  // not on the command line: the file's
  EXPECT_TRUE(o.realtime);
  EXPECT_TRUE(camera(o, 1).analyses.objects && !camera(o, 1).analyses.faces);
  EXPECT_TRUE(camera(o, 2).analyses.objects && camera(o, 2).analyses.faces);
}

TEST_F(ConfigFile, IniFilesWorkToo) {
  // In the camera line only the first equals sign ends the key. The rest, 1=lobby.mp4, is then
  // split again into camera id 1 and its source.
  const std::string file = write("run.ini",
                                 "; a comment in INI style\n"
                                 "camera=1=lobby.mp4\n"
                                 "faces=true\n"
                                 "min-face=\"40,50\"\n"  // quoted: unquoted commas make a list
                                 "loop=true\n"
                                 "max-frames=100\n");
  const ParsedCommandLine parsed = parse({"--config", file});
  ASSERT_TRUE(parsed.options) << parsed.err_text;
  const Options& o = *parsed.options;
  EXPECT_EQ(camera(o, 1).source, "lobby.mp4");
  EXPECT_TRUE(camera(o, 1).analyses.faces);
  EXPECT_EQ(camera(o, 1).analyses.min_face_width, 40);
  EXPECT_TRUE(o.loop);
  EXPECT_EQ(o.max_frames, 100);
}

// A flag set to false in the file must count as not given. If its mere presence switched the
// analysis on, faces would be true here.
TEST_F(ConfigFile, FalseFlagsAnalyseNothing) {
  const std::string file =
      write("run.toml", "camera = [\"1=a.avi\"]\nobjects = true\nfaces = false\n");
  const ParsedCommandLine parsed = parse({"--config", file});
  ASSERT_TRUE(parsed.options) << parsed.err_text;
  EXPECT_TRUE(parsed.options->cameras[0].analyses.objects);
  EXPECT_FALSE(parsed.options->cameras[0].analyses.faces);
}

TEST_F(ConfigFile, MistakesAreNamed) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The four rows fail at different points: a key that does not exist, a value of the wrong kind,
  // a camera id that no camera has, and a camera left without any analysis. The wrong value is
  // reported under its option name, --max-frames, as on the command line.
  const Case cases[] = {
      {"camera = [\"1=a.avi\"]\nobjects = true\nmax-frame = 10\n",
       "--config: unknown key \"max-frame\""},
      {"camera = [\"1=a.avi\"]\nobjects = true\nmax-frames = \"abc\"\n",
       "--max-frames: abc is not a whole number"},
      {"camera = [\"1=a.avi\"]\nobjects = [4]\n", "there is no camera 4"},
      {"camera = [\"1=a.avi\"]\n", "camera 1 has nothing to analyse"},
  };
  for (const Case& c : cases) {
    const ParsedCommandLine parsed = parse({"--config", write("bad.toml", c.text)});
    EXPECT_FALSE(parsed.options) << c.text;
    // The exit code is checked as well as the text, since a script that starts the program sees
    // only the code.
    EXPECT_EQ(parsed.exit_code, kExitSetupError);
    EXPECT_NE(parsed.err_text.find(c.message), std::string::npos) << parsed.err_text;
  }
  // This file is never written, so reading it must fail, and the message must contain its name.
  const ParsedCommandLine missing = parse({"--config", (dir.path() / "none.toml").string()});
  EXPECT_FALSE(missing.options);
  EXPECT_NE(missing.err_text.find("none.toml"), std::string::npos) << missing.err_text;
}

TEST_F(ConfigFile, HelpShowsTheExample) {
  const ParsedCommandLine parsed = parse({"--help"});
  EXPECT_NE(parsed.out_text.find("--config FILE"), std::string::npos);
  // Searches for the whole example as one piece, so help output that wrapped or indented its lines
  // differently would fail.
  EXPECT_NE(parsed.out_text.find(kConfigExample), std::string::npos);
}

}  // namespace
}  // namespace framelens::app
