// MQTT: the broker address, the options and where the password may come from, the bounded
// queue, the messages of each event, and whole runs against a real mosquitto broker, one of
// them stopped and started again while the program runs.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/options.h"
#include "client/snapshot_text.h"
#include "mqtt/mqtt_messages.h"
#include "mqtt/mqtt_queue.h"
#include "mqtt/mqtt_url.h"
#include "sources/wall_clock.h"
#include "support/program_runner.h"
#include "testkit/temp_dir.h"
#if defined(FRAMELENS_HAVE_MQTT) && !defined(_WIN32)
#include "support/mosquitto_broker.h"
#include "support/mqtt_checks.h"
#define FRAMELENS_TEST_BROKER 1
#endif

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(MqttUrl, ReadsHostAndPortAndRefusesTheRest) {
  struct Case {
    const char* url;
    const char* host;  // null: refused
    int port;
    const char* problem;
  };
  const Case cases[] = {
      {"mqtt://broker.local", "broker.local", 1883, nullptr},
      {"mqtt://127.0.0.1:18830", "127.0.0.1", 18830, nullptr},
      {"mqtt://broker:1884/", "broker", 1884, nullptr},
      {"mqtt://[::1]:1885", "::1", 1885, nullptr},
      {"mqtt://[::1]", "::1", 1883, nullptr},
      {"mqtt://my_broker-2.lan:65535", "my_broker-2.lan", 65535, nullptr},
      {"mqtts://broker", nullptr, 0, "not supported"},
      {"ws://broker", nullptr, 0, "expected mqtt://"},
      {"broker:1883", nullptr, 0, "expected mqtt://"},
      {"", nullptr, 0, "expected mqtt://"},
      {"MQTT://broker", nullptr, 0, "expected mqtt://"},
      {"mqtt://user:secret@broker", nullptr, 0, "FRAMELENS_MQTT_PASSWORD"},
      {"mqtt://user@broker", nullptr, 0, "FRAMELENS_MQTT_USER"},
      {"mqtt://broker/topic", nullptr, 0, "without a path"},
      {"mqtt://broker?x=1", nullptr, 0, "without a path"},
      {"mqtt://broker:0", nullptr, 0, "1 to 65535"},
      {"mqtt://broker:70000", nullptr, 0, "1 to 65535"},
      {"mqtt://broker:x", nullptr, 0, "1 to 65535"},
      {"mqtt://broker:", nullptr, 0, "1 to 65535"},
      {"mqtt://broker:-1", nullptr, 0, "1 to 65535"},
      {"mqtt://broker:1883:1", nullptr, 0, "in brackets"},
      {"mqtt://::1", nullptr, 0, "in brackets"},
      {"mqtt://[]:1883", nullptr, 0, "host is missing"},
      {"mqtt://[::1]:1883/", "::1", 1883, nullptr},
      {"mqtt://", nullptr, 0, "host is missing"},
      {"mqtt://:1883", nullptr, 0, "host is missing"},
      {"mqtt://[::1", nullptr, 0, "unclosed ["},
      {"mqtt://[::1]x", nullptr, 0, "expected :PORT after ]"},
      {"mqtt://bro ker", nullptr, 0, "character"},
      {"mqtt://broker;rm", nullptr, 0, "character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string problem;
    const auto address = parse_mqtt_url(c.url, &problem);
    if (c.host != nullptr) {
      ASSERT_TRUE(address) << problem;
      EXPECT_EQ(address->host, c.host);
      EXPECT_EQ(address->port, c.port);
    } else {
      EXPECT_FALSE(address);
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      EXPECT_EQ(problem.find("secret"), std::string::npos) << "the password is not repeated";
    }
  }
}

ParsedCommandLine parse_mqtt(std::vector<std::string> args) {
  args.insert(args.begin(), "framelens");
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

void set_env(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

void unset_env(const char* name) {
#if defined(_WIN32)
  _putenv_s(name, "");  // an empty value removes the variable there
#else
  unsetenv(name);
#endif
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set_env(name, value);
  }
  ~ScopedEnv() {
    if (old_.empty()) {
      unset_env(name_);
    } else {
      set_env(name_, old_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
};

TEST(MqttOptions, ThePasswordComesFromTheEnvironmentOrAConfigFileOnly) {
#if !defined(FRAMELENS_HAVE_MQTT)
  const auto without = parse_mqtt({"--objects", "--mqtt", "mqtt://b", "v.avi"});
  EXPECT_FALSE(without.options);
  EXPECT_NE(without.err_text.find("built without MQTT"), std::string::npos) << without.err_text;
  GTEST_SKIP() << "the rest needs a program built with MQTT (FRAMELENS_APP_MQTT=ON)";
#endif
  const auto given = parse_mqtt({"--objects", "--mqtt", "mqtt://b", "--mqtt-user", "u", "v.avi"});
  ASSERT_TRUE(given.options) << given.err_text;
  EXPECT_EQ(given.options->mqtt.url, "mqtt://b");
  EXPECT_EQ(given.options->mqtt.user, "u");
  EXPECT_EQ(given.options->mqtt.queue, kDefaultMqttQueue);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--mqtt-password", "hunter2"},
        std::vector<std::string>{"--mqtt-password=hunter2"}}) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--objects", "--mqtt", "mqtt://b", "v.avi"});
    const auto refused = parse_mqtt(all);
    EXPECT_FALSE(refused.options);
    EXPECT_NE(refused.err_text.find("FRAMELENS_MQTT_PASSWORD"), std::string::npos);
    EXPECT_EQ(refused.err_text.find("hunter2"), std::string::npos);
  }

  {
    const ScopedEnv user("FRAMELENS_MQTT_USER", "lobby");
    const ScopedEnv password("FRAMELENS_MQTT_PASSWORD", "pw-from-env-1234");
    const auto from_env = parse_mqtt({"--objects", "--mqtt", "mqtt://b", "v.avi"});
    ASSERT_TRUE(from_env.options) << from_env.err_text;
    EXPECT_EQ(from_env.options->mqtt.user, "lobby");
    EXPECT_EQ(from_env.options->mqtt.password, "pw-from-env-1234");
    // --help names the variables, never their values.
    const auto help = parse_mqtt({"--help"});
    EXPECT_NE(help.out_text.find("FRAMELENS_MQTT_PASSWORD"), std::string::npos);
    EXPECT_EQ(help.out_text.find("pw-from-env-1234"), std::string::npos);
    EXPECT_EQ(help.err_text.find("pw-from-env-1234"), std::string::npos);
  }

  framelens::testing::TempDir dir;
  const fs::path config = dir.path() / "framelens.toml";
  framelens::testing::write_file(config,
                                 "objects = true\nmqtt = \"mqtt://b:1884\"\nmqtt-user = \"gate\"\n"
                                 "mqtt-password = \"pw-from-file-5678\"\n");
  const auto from_file = parse_mqtt({"--config", config.string(), "v.avi"});
  ASSERT_TRUE(from_file.options) << from_file.err_text;
  EXPECT_EQ(from_file.options->mqtt.user, "gate");
  EXPECT_EQ(from_file.options->mqtt.password, "pw-from-file-5678");
  EXPECT_EQ(from_file.options->mqtt.password_file, config.string());
#if !defined(_WIN32)
  // A file others may read is said; one only its owner reads is not.
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto warning = password_file_warning(from_file.options->mqtt);
  ASSERT_TRUE(warning);
  EXPECT_NE(warning->find("chmod 600"), std::string::npos);
  EXPECT_EQ(warning->find("pw-from-file-5678"), std::string::npos);
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(password_file_warning(from_file.options->mqtt));
#endif
  {
    const ScopedEnv password("FRAMELENS_MQTT_PASSWORD", "pw-from-env-1234");
    const auto both = parse_mqtt({"--config", config.string(), "v.avi"});
    ASSERT_TRUE(both.options) << both.err_text;
    EXPECT_EQ(both.options->mqtt.password, "pw-from-file-5678") << "the file's value wins";
    EXPECT_EQ(both.options->mqtt.password_file, config.string());
    const auto env_only = parse_mqtt({"--objects", "--mqtt", "mqtt://b", "v.avi"});
    ASSERT_TRUE(env_only.options) << env_only.err_text;
    EXPECT_EQ(env_only.options->mqtt.password_file, "") << "the password is not a file's";
  }

  const auto bad = parse_mqtt({"--objects", "--mqtt", "http://b", "v.avi"});
  EXPECT_FALSE(bad.options);
  EXPECT_NE(bad.err_text.find("--mqtt: expected mqtt://"), std::string::npos) << bad.err_text;
  EXPECT_FALSE(parse_mqtt({"--objects", "--mqtt-queue", "0", "v.avi"}).options);
}

TEST(MqttQueue, DropsTheOldestWhenFullInCountOrBytes) {
  MqttQueue queue(3, 1000);
  for (int i = 0; i < 5; ++i) queue.push({"t", std::to_string(i), false});
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.dropped(), 2u);
  EXPECT_EQ(queue.pop().payload, "2");
  queue.push_front({"t", "back", false});
  EXPECT_EQ(queue.front().payload, "back");
  EXPECT_EQ(queue.size(), 3u);

  // Bounded in bytes as well: 10 bytes hold two messages of "t" + 4 bytes.
  MqttQueue small(100, 10);
  small.push({"t", "aaaa", false});
  small.push({"t", "bbbb", false});
  EXPECT_EQ(small.bytes(), 10u);
  small.push({"t", "cccc", false});
  EXPECT_EQ(small.size(), 2u);
  EXPECT_EQ(small.front().payload, "bbbb");
  small.push({"t", std::string(50, 'x'), false});  // too big on its own: alone
  EXPECT_EQ(small.size(), 1u);
  EXPECT_EQ(small.bytes(), 51u);
  EXPECT_EQ(small.dropped(), 3u);
}

TEST(MqttMessages, TopicsAndPayloadsOfEachEvent) {
  TrackRecord track;
  track.key = TrackKey{TrackKind::face, 0, 4};
  TrackEnded end{2, track, BestFace{{0xFF, 0xD8, 0xFF}, 3, 0.5, "best/camera2_face4.jpg"}};
  const auto messages = mqtt_messages(end);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].topic, "framelens/2/track_end");
  EXPECT_EQ(json::parse(messages[0].payload)["event"], "track_end");
  EXPECT_EQ(json::parse(messages[0].payload)["best_file"], "best/camera2_face4.jpg");
  EXPECT_EQ(messages[1].topic, "framelens/2/best_face");
  const json best = json::parse(messages[1].payload);
  EXPECT_EQ(best["track_id"], 4);
  EXPECT_EQ(best["frame"], 3);
  EXPECT_EQ(best["file"], "best/camera2_face4.jpg");
  EXPECT_EQ(*base64_decode(best["jpeg_base64"].get<std::string>()),
            (std::vector<unsigned char>{0xFF, 0xD8, 0xFF}));
  EXPECT_FALSE(messages[0].retain);

  TrackRecord object;
  object.key = TrackKey{TrackKind::object, 0, 9};
  EXPECT_EQ(mqtt_messages(TrackEnded{2, object, std::nullopt}).size(), 1u) << "no picture";
  const auto start = mqtt_messages(TrackStarted{5, object});
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].topic, "framelens/5/track_start");
  EXPECT_EQ(json::parse(start[0].payload)["event"], "track_start");
  const auto zone = mqtt_messages(ZoneChanged{1, "A", {}, 0.0});
  ASSERT_EQ(zone.size(), 1u);
  EXPECT_EQ(zone[0].topic, "framelens/1/occupancy");
  EXPECT_EQ(json::parse(zone[0].payload)["zone"], "A");
}

#if defined(FRAMELENS_TEST_BROKER)

constexpr const char kUser[] = "camera-events";
constexpr const char kPassword[] = "pw-7f3a-never-logged";
constexpr auto kReady = std::chrono::seconds(60);

#define REQUIRE_MOSQUITTO()                                                                  \
  if (testing::mosquitto_binary().empty()) {                                                 \
    GTEST_SKIP() << "needs Debian's mosquitto broker (scripts/install-deps.sh installs it)"; \
  }

std::string now_iso() {
  return utc_iso8601(WallClock::now());
}

// A run of the stand-in library that plays a clip in real time: tracks start and end all
// through it (the person's track id moves on every 5 frames), a face track has a best picture
// and a zone changes twice. The broker goes away for 2 s in the middle: every event still
// arrives, those of the outage after the reconnection, the same as in tracks.jsonl and
// occupancy.jsonl.
TEST(MqttBroker, EventsArriveAndSurviveABrokerRestart) {
  REQUIRE_MOSQUITTO();
  framelens::testing::TempDir dir;
  testing::write_fake_models(dir.path() / "models");
  testing::MosquittoBroker broker(dir.path() / "broker", kUser, kPassword);
  ASSERT_TRUE(broker.start()) << broker.log();
  testing::MqttRecorder recorder(broker.port(), kUser, kPassword, "framelens/#");
  ASSERT_TRUE(recorder.wait_ready(kReady)) << recorder.state() << "\n" << broker.log();

  const int frames = 200;  // 10 s at 20 fps, played in real time
  const fs::path clip = testing::write_video(dir.path() / "clip.avi", frames, 160, 120, 20.0);
  std::ofstream script(dir.path() / "parking.txt");
  for (int frame = 0; frame < frames; ++frame) {
    script << (frame >= 20 && frame < 170 ? "10 10 40 40 0" : "") << "\n";
  }
  script.close();
  framelens::testing::write_file(dir.path() / "zones.json", R"({"1": {"zones": [
      {"name": "P1", "polygon": [[0, 0], [80, 0], [80, 80], [0, 80]]}]}})");
  const fs::path out = dir.path() / "out";
  const std::vector<std::string> args = {
      "--library",  FAKE_LIBRARY_PATH,
      "--models",   (dir.path() / "models").string(),
      "--out",      out.string(),
      "--track",    "--track-faces",
      "--parking",  "--parking-zones",
      "zones.json", "--zone-hold",
      "0.5",        "--track-timeout",
      "0.1",        "--realtime",
      "--mqtt",     "mqtt://127.0.0.1:" + std::to_string(broker.port()),
      clip.string()};
  const std::map<std::string, std::string> env = {
      {"FAKE_FRAMELENS_TRACK_PERIOD", "5"},
      {"FAKE_FRAMELENS_PARKING_SCRIPT", (dir.path() / "parking.txt").string()},
      {"FRAMELENS_MQTT_USER", kUser},
      {"FRAMELENS_MQTT_PASSWORD", kPassword}};
  auto program =
      std::async(std::launch::async, [&] { return testing::run_program(args, dir.path(), env); });

  // Once events flow, the broker stops (saving its sessions), stays away and comes back.
  const bool flowing = recorder.wait_for(
      [](const auto& messages) { return !testing::payloads_of(messages, "track_start").empty(); },
      std::chrono::seconds(60));
  broker.stop();
  const std::string outage_from = now_iso();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string outage_to = now_iso();
  const bool restarted = broker.start();
  ASSERT_EQ(program.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const testing::ProgramRun run = program.get();
  ASSERT_TRUE(flowing) << recorder.state() << "\n" << run.err;
  ASSERT_TRUE(restarted) << broker.log();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("MQTT: lost broker 127.0.0.1:" + std::to_string(broker.port())),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("MQTT: connected to broker"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(kPassword), std::string::npos) << "the password is never written";
  EXPECT_EQ(run.out.find(kPassword), std::string::npos);

  const auto tracks = testing::read_results(out / "tracks.jsonl");
  const auto changes = testing::read_results(out / "occupancy.jsonl");
  ASSERT_GE(tracks.size(), 30u) << "tracks end all through the run";
  ASSERT_EQ(changes.size(), 3u);  // free, occupied, free
  const auto all_arrived = [&](const std::vector<testing::ReceivedMessage>& messages) {
    return testing::as_set(testing::payloads_of(messages, "track_end")).size() >= tracks.size() &&
           testing::as_set(testing::payloads_of(messages, "occupancy")).size() >= changes.size() &&
           testing::ended_offline(messages);
  };
  EXPECT_TRUE(recorder.wait_for(all_arrived, std::chrono::seconds(60))) << recorder.state();
  const auto messages = recorder.messages();

  // Each ended track arrived as its line of tracks.jsonl, each change as its line.
  const auto ended_set = testing::as_set(testing::payloads_of(messages, "track_end"));
  EXPECT_EQ(testing::missing(testing::as_set(tracks), ended_set), "");
  EXPECT_EQ(testing::missing(ended_set, testing::as_set(tracks)), "") << "nothing but the lines";
  const auto changes_set = testing::as_set(testing::payloads_of(messages, "occupancy"));
  EXPECT_EQ(testing::missing(testing::as_set(changes), changes_set), "");
  EXPECT_EQ(testing::missing(changes_set, testing::as_set(changes)), "");
  // Each track started, with what its end says of its start; some started while the broker
  // was away, and their starts arrived all the same.
  const auto start_of = [](const json& track) {
    return track["kind"].dump() + track["class"].dump() + track["track_id"].dump() +
           track["first_frame"].dump() + track["first_wall_time"].dump();
  };
  std::set<std::string> started;
  int started_in_outage = 0;
  for (const json& start : testing::payloads_of(messages, "track_start")) {
    EXPECT_EQ(start["event"], "track_start");
    started.insert(start_of(start));
    const std::string first = start["first_wall_time"];
    if (first > outage_from && first < outage_to) ++started_in_outage;
  }
  std::set<std::string> ended;
  for (const json& end : tracks) ended.insert(start_of(end));
  EXPECT_EQ(testing::missing(ended, started), "");
  EXPECT_EQ(testing::missing(started, ended), "");
  EXPECT_GE(started_in_outage, 3) << "tracks start every 0.25 s, also from " << outage_from
                                  << " to " << outage_to;
  // Each face track's best picture, the same bytes as its file.
  std::set<std::string> best_files;
  for (const json& best : testing::payloads_of(messages, "best_face")) {
    const std::string file = best["file"];
    best_files.insert(file);
    const std::string bytes = testing::read_text(out / file);
    EXPECT_EQ(*base64_decode(best["jpeg_base64"].get<std::string>()),
              std::vector<unsigned char>(bytes.begin(), bytes.end()));
  }
  std::set<std::string> face_tracks;
  for (const json& track : tracks) {
    if (track["kind"] == "face") face_tracks.insert(track["best_file"].get<std::string>());
  }
  EXPECT_FALSE(face_tracks.empty());
  EXPECT_EQ(best_files, face_tracks);
  // Online after each connection, offline at the end, all retained.
  int online = 0;
  for (const auto& message : messages) {
    if (message.topic == "framelens/available" && message.payload == "online") ++online;
  }
  EXPECT_GE(online, 2);
  const json summary = json::parse(testing::read_text(out / "summary.json"));
  SCOPED_TRACE(summary["mqtt"].dump());
  RecordProperty("messages", summary["mqtt"]["messages"].get<int>());
  RecordProperty("while_disconnected", summary["mqtt"]["while_disconnected"].get<int>());
  RecordProperty("tracks_started_in_outage", started_in_outage);
  RecordProperty("received", static_cast<int>(messages.size()));
  EXPECT_GE(summary["mqtt"]["while_disconnected"].get<int>(), 3);
  EXPECT_EQ(summary["mqtt"]["dropped"], 0);
  EXPECT_EQ(summary["mqtt"]["rejected"], 0);
  EXPECT_EQ(summary["mqtt"]["undelivered"], 0);
  EXPECT_GE(summary["mqtt"]["connections"].get<int>(), 2);
  EXPECT_NE(run.err.find("MQTT 127.0.0.1:" + std::to_string(broker.port()) + ": "),
            std::string::npos)
      << "the summary's line";
}

// A broker that never answers, or refuses the user: the run goes on and ends in bounded
// time, with the events kept in the queue of 3 and the rest dropped and counted.
TEST(MqttBroker, AnUnreachableOrRefusingBrokerNeitherStopsNorHoldsTheRun) {
  REQUIRE_MOSQUITTO();
  framelens::testing::TempDir dir;
  testing::write_fake_models(dir.path() / "models");
  testing::MosquittoBroker broker(dir.path() / "broker", kUser, kPassword);
  ASSERT_TRUE(broker.start()) << broker.log();
  const int refusing_port = broker.port();
  testing::MosquittoBroker stopped(dir.path() / "stopped", kUser, kPassword);
  ASSERT_TRUE(stopped.start()) << stopped.log();
  const int closed_port = stopped.port();
  stopped.stop();

  const fs::path clip = testing::write_video(dir.path() / "clip.avi", 12, 160, 120, 10.0);
  struct Case {
    const char* name;
    int port;
    const char* password;
    const char* says;
  };
  const Case cases[] = {
      {"nothing listens", closed_port, kPassword, "MQTT: "},
      {"wrong password", refusing_port, "not-the-password-93e1", "refused the connection"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir.path() / c.name;
    const auto started = std::chrono::steady_clock::now();
    const auto run = testing::run_program(
        {"--library", FAKE_LIBRARY_PATH, "--models", (dir.path() / "models").string(), "--out",
         out.string(), "--track", "--track-faces", "--track-timeout", "0.05", "--mqtt-queue", "3",
         "--mqtt", "mqtt://127.0.0.1:" + std::to_string(c.port), clip.string()},
        dir.path(),
        {{"FAKE_FRAMELENS_TRACK_PERIOD", "3"},
         {"FRAMELENS_MQTT_USER", kUser},
         {"FRAMELENS_MQTT_PASSWORD", c.password}});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_LT(seconds, 30.0) << "5 s of waiting for the broker at the end, not more";
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the oldest messages are dropped"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("messages not delivered"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(c.password), std::string::npos) << "the password is never written";
    const auto tracks = testing::read_results(out / "tracks.jsonl");
    ASSERT_GE(tracks.size(), 5u);
    const json mqtt = json::parse(testing::read_text(out / "summary.json"))["mqtt"];
    SCOPED_TRACE(mqtt.dump());
    const int messages = mqtt["messages"];
    EXPECT_GE(messages, static_cast<int>(2 * tracks.size())) << "a start and an end per track";
    EXPECT_EQ(mqtt["while_disconnected"], messages);
    EXPECT_EQ(mqtt["undelivered"], 3) << "the queue's bound";
    EXPECT_EQ(mqtt["dropped"], messages - 3) << "the oldest went for the newest";
    EXPECT_EQ(mqtt["connections"], 0);
  }
}

#endif  // FRAMELENS_TEST_BROKER

}  // namespace
}  // namespace framelens::app
