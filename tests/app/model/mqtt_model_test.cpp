// The events of a real run on the walking clip, published to a real mosquitto broker: each
// track's start and end, each face track's best picture, the same as the files of the run.
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/snapshot_text.h"
#include "support/program_runner.h"
#include "support/shared_files.h"
#include "testkit/temp_dir.h"
#if defined(FRAMELENS_HAVE_MQTT) && !defined(_WIN32)
#include "support/mosquitto_broker.h"
#include "support/mqtt_checks.h"

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using framelens::testing::shared_file;
using nlohmann::json;

// A recorder subscribes before the program runs, then what it received is compared with the files
// the run left behind. The broker, the recorder and the program must all use the same user and
// password.
TEST(MqttModelTest, TheWalkingClipsEventsArriveAsTheRunWroteThem) {
  if (testing::mosquitto_binary().empty()) {
    GTEST_SKIP() << "needs Debian's mosquitto broker (scripts/install-deps.sh installs it)";
  }
  const fs::path cfg = shared_file("models/yolo-fastest-1.1-xl.cfg");
  const fs::path weights = shared_file("models/yolo-fastest-1.1-xl.weights");
  const fs::path face = shared_file("models/scrfd_2.5g_bnkps_shape640x640.onnx");
  if (cfg.empty() || weights.empty() || face.empty()) {
    GTEST_SKIP() << "needs the yolo-fastest and SCRFD models in "
                 << (framelens::testing::shared_dir() / "models").string();
  }
  FRAMELENS_REQUIRE_SHARED_FILE(video, "media/faces_walking_intel_mjpg.avi");

  framelens::testing::TempDir dir;
  testing::MosquittoBroker broker(dir.path() / "broker", "lobby", "pw-walking-31c");
  ASSERT_TRUE(broker.start()) << broker.log();
  testing::MqttRecorder recorder(broker.port(), "lobby", "pw-walking-31c", "framelens/#");
  // The subscription has to be in place before the run starts, since a broker doesn't pass earlier
  // messages to a late subscriber unless they were retained.
  ASSERT_TRUE(recorder.wait_ready(std::chrono::seconds(60))) << recorder.state();

  const fs::path out = dir.path() / "out";
  // The login goes in through the environment, and the password must not turn up in the error
  // output.
  const auto run = testing::run_program(
      {"--yolo-cfg", cfg.string(), "--yolo-weights", weights.string(), "--face-model",
       face.string(), "--track", "--track-faces", "--out", out.string(), "--mqtt",
       "mqtt://127.0.0.1:" + std::to_string(broker.port()), video.string()},
      dir.path(),
      {{"FRAMELENS_MQTT_USER", "lobby"}, {"FRAMELENS_MQTT_PASSWORD", "pw-walking-31c"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err.find("pw-walking-31c"), std::string::npos);

  const auto tracks = testing::read_results(out / "tracks.jsonl");
  std::set<std::string> best_files;
  for (const json& track : tracks) {
    // A face track's best_file may be something other than a string, on which get would throw, so
    // such tracks are left out.
    if (track["kind"] == "face" && track["best_file"].is_string()) {
      best_files.insert(track["best_file"].get<std::string>());
    }
  }
  ASSERT_GE(best_files.size(), 3u) << "three people walk through the clip";
  // The program's exit doesn't mean the recorder has everything yet. The wait ends once there are
  // as many distinct track ends as tracks and the offline ending has been seen, or fails after 60
  // seconds.
  ASSERT_TRUE(recorder.wait_for(
      [&](const std::vector<testing::ReceivedMessage>& messages) {
        return testing::as_set(testing::payloads_of(messages, "track_end")).size() >=
                   tracks.size() &&
               testing::ended_offline(messages);
      },
      std::chrono::seconds(60)))
      << recorder.state();
  const auto messages = recorder.messages();
  const auto ended = testing::as_set(testing::payloads_of(messages, "track_end"));
  // Comparing in both directions makes the two sets equal: nothing lost and nothing extra. As
  // sets, they ignore a message delivered twice.
  EXPECT_EQ(testing::missing(testing::as_set(tracks), ended), "");
  EXPECT_EQ(testing::missing(ended, testing::as_set(tracks)), "");
  EXPECT_EQ(testing::as_set(testing::payloads_of(messages, "track_start")).size(), tracks.size());
  std::set<std::string> published_best;
  for (const json& best : testing::payloads_of(messages, "best_face")) {
    const std::string file = best["file"];
    published_best.insert(file);
    // The published name is relative to the output folder, so it leads straight to the file whose
    // bytes the decoded picture must equal.
    const std::string bytes = testing::read_text(out / file);
    const auto jpeg = base64_decode(best["jpeg_base64"].get<std::string>());
    ASSERT_TRUE(jpeg) << file;
    EXPECT_EQ(*jpeg, std::vector<unsigned char>(bytes.begin(), bytes.end())) << file;
  }
  // Every best picture must have been published, and no other.
  EXPECT_EQ(published_best, best_files);
  const json mqtt = json::parse(testing::read_text(out / "summary.json"))["mqtt"];
  // The run's own counters must agree that nothing was lost.
  EXPECT_EQ(mqtt["undelivered"], 0) << mqtt.dump();
  EXPECT_EQ(mqtt["dropped"], 0) << mqtt.dump();
}

}  // namespace
}  // namespace framelens::app

#endif  // FRAMELENS_HAVE_MQTT && !_WIN32
