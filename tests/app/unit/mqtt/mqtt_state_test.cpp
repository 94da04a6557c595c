// MQTT state for dashboards: the topics under --mqtt-prefix with camera names, the retained
// state each zone, line and parking event leaves, the Home Assistant discovery configs, and a
// whole run against a real mosquitto broker read by a subscriber that comes after it.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <opencv2/imgcodecs.hpp>

#include "cli/options.h"
#include "client/snapshot_text.h"
#include "mqtt/mqtt_discovery.h"
#include "mqtt/mqtt_messages.h"
#include "mqtt/mqtt_topics.h"
#include "support/program_runner.h"
#include "testkit/temp_dir.h"
#if defined(FRAMELENS_HAVE_MQTT) && !defined(_WIN32)
#include "support/mosquitto_broker.h"
// Guards the broker test and its constants below. It needs both a build with MQTT and a platform
// other than Windows, the same condition under which the broker's header is included.
#define FRAMELENS_TEST_BROKER 1
#endif

namespace framelens::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(MqttState, TopicsUnderThePrefixWithCameraNames) {
  // Camera 2 has a name and camera 3 has none, so the lines below cover both forms of the camera
  // level: lobby for the one, the plain number 3 for the other.
  const MqttTopics topics("site/a", {{2, "lobby"}});
  EXPECT_EQ(topics.availability(), "site/a/available");
  EXPECT_EQ(topics.event(2, "line_cross"), "site/a/lobby/line_cross");
  EXPECT_EQ(topics.event(3, "track_end"), "site/a/3/track_end");
  EXPECT_EQ(topics.zone_count(2, "hall"), "site/a/lobby/state/zone/hall");
  EXPECT_EQ(topics.line_total(3, "door", "out"), "site/a/3/state/line/door/out");
  EXPECT_EQ(topics.parking_state(2, "P1"), "site/a/lobby/state/parking/P1");
  EXPECT_EQ(topic_level("a/b+c#d\n"), "a_b_c_d_");  // no wildcard or level from a name
  // A default-made MqttTopics has the prefix framelens and no camera names, so camera 1 goes by
  // its number.
  EXPECT_EQ(MqttTopics().event(1, "occupancy"), "framelens/1/occupancy");
}

// Runs the real command line parser on each row. A refused row passes only if the message holds
// the part that names its own problem, so being refused for something else does not count.
TEST(MqttState, PrefixesAreChecked) {
  struct Case {
    std::vector<std::string> args;
    std::string problem_part;  // empty: accepted
  };
  const Case cases[] = {
      {{"--mqtt", "mqtt://h", "--mqtt-prefix", "site/one", "--mqtt-discovery", "ha"}, ""},
      {{"--mqtt", "mqtt://h", "--mqtt-prefix", "a/+"}, "MQTT wildcards"},
      {{"--mqtt", "mqtt://h", "--mqtt-prefix", "a#"}, "MQTT wildcards"},
      {{"--mqtt", "mqtt://h", "--mqtt-prefix", "/a"}, "no '/' at either end"},
      {{"--mqtt", "mqtt://h", "--mqtt-prefix", ""}, "1 to 64 characters"},
      {{"--mqtt", "mqtt://h", "--mqtt-discovery", "home//assistant"}, "twice in a row"},
      {{"--mqtt-discovery", "homeassistant"}, "need --mqtt URL"},
  };
  for (const Case& c : cases) {
    // The arguments around the row's own are the same in each case, which leaves the MQTT options
    // as the difference between an accepted and a refused line.
    std::vector<std::string> args = {"framelens", "--objects"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("clip.avi");
    std::vector<const char*> argv;
    // The pointers refer into the strings of args, so args must be complete before this loop: a
    // later push_back could move the strings and leave argv dangling.
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    const ParsedCommandLine parsed = parse_command_line(static_cast<int>(argv.size()), argv.data());
    if (c.problem_part.empty()) {
#if defined(FRAMELENS_HAVE_MQTT)
      ASSERT_TRUE(parsed.options) << parsed.err_text;
      // The values are those of the single accepted row; a second accepted row would need its
      // expected prefixes in the table. Without MQTT in the build, the accepted row checks
      // nothing.
      EXPECT_EQ(parsed.options->mqtt.prefix, "site/one");
      EXPECT_EQ(parsed.options->mqtt.discovery_prefix, "ha");
#endif
    } else {
      EXPECT_FALSE(parsed.options) << c.problem_part;
#if !defined(FRAMELENS_HAVE_MQTT)
      // A program built without MQTT refuses --mqtt itself, before the options that go with it.
      if (parsed.err_text.find("built without MQTT") != std::string::npos) continue;
#endif
      EXPECT_NE(parsed.err_text.find(c.problem_part), std::string::npos) << parsed.err_text;
    }
  }
}

TEST(MqttState, EventsLeaveTheirRetainedStateTable) {
  const MqttTopics topics("p", {});
  // The three events carry different numbers, 3, 4 and 2, so a payload taken from the wrong field
  // shows up as a wrong value.
  ZonePassage enter;
  enter.camera = 1;
  enter.zone = "hall";
  enter.entered = true;
  enter.count = 3;
  LineCrossed cross;
  cross.camera = 1;
  cross.line = "door";
  cross.in_total = 4;
  cross.out_total = 2;
  ZoneChanged change{1, "P1", {}, 0.0};
  change.change.to = ZoneState::occupied;
  struct Case {
    Event event;
    // Lists the messages in the order they must come, after the event itself. A line crossing
    // leaves two, in before out; the start of a track leaves none.
    std::vector<std::pair<std::string, std::string>> retained;  // topic, payload
    std::string event_topic;
  };
  const Case cases[] = {
      {enter, {{"p/1/state/zone/hall", "3"}}, "p/1/zone_enter"},
      {cross,
       {{"p/1/state/line/door/in", "4"}, {"p/1/state/line/door/out", "2"}},
       "p/1/line_cross"},
      {change, {{"p/1/state/parking/P1", "occupied"}}, "p/1/occupancy"},
      {TrackStarted{1, {}}, {}, "p/1/track_start"},
  };
  for (const Case& c : cases) {
    const std::vector<MqttMessage> messages = mqtt_messages(c.event, topics);
    // An ASSERT, because the indexes below rely on the count: for the line crossing it is 1 + 2 =
    // 3 messages, so i + 1 reaches 2 at most.
    ASSERT_EQ(messages.size(), 1 + c.retained.size()) << c.event_topic;
    EXPECT_EQ(messages[0].topic, c.event_topic);
    // An event must not be retained, or a dashboard that connects later would receive an old
    // crossing as if it had just happened. The state messages are the opposite case: they are
    // retained so that a late subscriber learns the current value.
    EXPECT_FALSE(messages[0].retain);
    // Event payloads are JSON objects, while the state payloads compared below are bare text such
    // as 3 or occupied.
    EXPECT_TRUE(json::parse(messages[0].payload).is_object());
    for (std::size_t i = 0; i < c.retained.size(); ++i) {
      EXPECT_EQ(messages[i + 1].topic, c.retained[i].first);
      EXPECT_EQ(messages[i + 1].payload, c.retained[i].second);
      EXPECT_TRUE(messages[i + 1].retain);
    }
  }
}

// The keys Home Assistant needs in every config, and those of ours.
void expect_discovery_config(const json& config, const std::string& state_topic,
                             const std::string& availability) {
  SCOPED_TRACE(config.dump());
  for (const char* key : {"name", "unique_id", "state_topic", "availability", "device"}) {
    EXPECT_TRUE(config.contains(key)) << key;
  }
  EXPECT_EQ(config["state_topic"], state_topic);
  // The ASSERT guards the index below. It leaves just this helper, not the test that called it, so
  // the caller goes on to its next config.
  ASSERT_TRUE(config["availability"].is_array());
  EXPECT_EQ(config["availability"][0]["topic"], availability);
  EXPECT_FALSE(config["device"]["identifiers"].empty());
  EXPECT_FALSE(config["device"]["name"].get<std::string>().empty());
}

// Covers a named camera with one of each kind and an unnamed one with a single zone, first without
// and then with a discovery prefix.
TEST(MqttState, StartStateAndDiscoveryConfigs) {
  const MqttTopics topics("fl", {{1, "lobby"}});
  MqttCameraSensors lobby{1, "camera 1 (lobby)", {"hall"}, {"door"}, {"P1"}};
  MqttCameraSensors gate{2, "camera 2", {"yard"}, {}, {}};
  // hall and yard give one message each and door gives two, 1 + 2 + 1 = 4. P1 adds none: a parking
  // zone has no state to announce at the start.
  EXPECT_EQ(mqtt_start_messages(topics, "", {lobby, gate}).size(), 4u)  // no discovery
      << "hall, door in, door out, yard";
  const std::vector<MqttMessage> messages = mqtt_start_messages(topics, "ha", {lobby, gate});
  std::map<std::string, json> configs;
  for (const MqttMessage& message : messages) {
    // Holds for both kinds of message, start states and configs, since either must reach a
    // subscriber that connects afterwards.
    EXPECT_TRUE(message.retain) << message.topic;
    // rfind with position 0 matches only at the start of the topic, so the state topics under fl/
    // are left out of the map.
    if (message.topic.rfind("ha/", 0) == 0) configs[message.topic] = json::parse(message.payload);
  }
  // One more than the four start states: P1 has a config although it has no start state. The map
  // is keyed by topic, so two configs on one topic would also bring the count down.
  ASSERT_EQ(configs.size(), 5u);
  expect_discovery_config(configs.at("ha/sensor/fl_lobby/zone_hall/config"),
                          "fl/lobby/state/zone/hall", "fl/available");
  expect_discovery_config(configs.at("ha/sensor/fl_lobby/line_door_in/config"),
                          "fl/lobby/state/line/door/in", "fl/available");
  expect_discovery_config(configs.at("ha/sensor/fl_lobby/line_door_out/config"),
                          "fl/lobby/state/line/door/out", "fl/available");
  // A parking zone is either occupied or not, so it is announced as a binary_sensor, where the
  // counts and totals are plain sensors.
  expect_discovery_config(configs.at("ha/binary_sensor/fl_lobby/parking_P1/config"),
                          "fl/lobby/state/parking/P1", "fl/available");
  // Without a name the camera's number takes its place in both topics: fl_2 in the config's and
  // fl/2 in the state's.
  expect_discovery_config(configs.at("ha/sensor/fl_2/zone_yard/config"), "fl/2/state/zone/yard",
                          "fl/available");
  std::set<std::string> unique_ids;
  std::set<std::string> devices;
  for (const auto& [topic, config] : configs) {
    unique_ids.insert(config["unique_id"].get<std::string>());
    devices.insert(config["device"]["identifiers"][0].get<std::string>());
  }
  // Home Assistant tells entities apart by unique_id, so a repeated one would lose a sensor. The
  // set drops repeats, and equal sizes mean there were none.
  EXPECT_EQ(unique_ids.size(), configs.size());
  EXPECT_EQ(devices, (std::set<std::string>{"fl_lobby", "fl_2"}));  // one device per camera
  // Must be the same word that the occupancy event leaves as its retained payload, or the sensor
  // would not turn on.
  EXPECT_EQ(configs.at("ha/binary_sensor/fl_lobby/parking_P1/config")["payload_on"], "occupied");
}

#if defined(FRAMELENS_TEST_BROKER)

// The broker, both recorders and the program share this user and password. The program gets them
// through environment variables, not in the broker's URL.
constexpr const char kUser[] = "dashboard";
constexpr const char kPassword[] = "pw-3c1d-never-logged";

// A run of the stand-in library with an object zone, a line and a parking zone on camera
// "lobby", under --mqtt-prefix site1 with discovery. When it is over, a new subscriber reads
// the retained state: the last counts and totals, the parking zone's state and the configs.
TEST(MqttBroker, RetainedStateAndDiscoveryOutliveTheRun) {
  if (testing::mosquitto_binary().empty()) {
    GTEST_SKIP() << "needs Debian's mosquitto broker (scripts/install-deps.sh installs it)";
  }
  // Declared before the broker, which keeps its files inside, so that it is destroyed after the
  // broker.
  framelens::testing::TempDir dir;
  testing::write_fake_models(dir.path() / "models");
  testing::MosquittoBroker broker(dir.path() / "broker", kUser, kPassword);
  ASSERT_TRUE(broker.start()) << broker.log();
  testing::MqttRecorder during(broker.port(), kUser, kPassword, "#");
  // The subscription has to be in place before the program starts, since messages that are not
  // retained are not sent again to one who comes later.
  ASSERT_TRUE(during.wait_ready(std::chrono::seconds(60))) << during.state();

  // Person 1 leaves the left zone, crossing the line in; person 2 crosses it out into the
  // zone and stays; a vehicle stands in P1 from the second frame on.
  const char* detect[] = {
      "45 30 10 20 0 1 900;145 30 10 20 0 2 900", "45 30 10 20 0 1 900;145 30 10 20 0 2 900",
      "145 30 10 20 0 1 900;45 30 10 20 0 2 900", "145 30 10 20 0 1 900;45 30 10 20 0 2 900"};
  // One line for each of the clip's four frames. A box begins with x, y, width and height, so
  // person 1 goes from x 45..55 to 145..155 in the third frame, across the line at x = 100, while
  // person 2 goes the other way.
  std::string detect_script;
  for (const char* line : detect) detect_script += std::string(line) + "\n";
  framelens::testing::write_file(dir.path() / "detect.txt", detect_script);
  // The empty first line is a frame without a vehicle. From the second on, the box covers x
  // 150..180 and y 60..90, inside P1's 140..200 by 40..100.
  framelens::testing::write_file(dir.path() / "parking.txt",
                                 "\n150 60 30 30 0\n150 60 30 30 0\n"
                                 "150 60 30 30 0\n");
  // The point "in" at x = 150 makes the right side the inner one. Person 1 therefore adds one to
  // in and person 2 one to out, and the zone, which held person 1 at first, ends with person 2: a
  // count of 1.
  framelens::testing::write_file(dir.path() / "zones.json", R"({"lobby": {
      "zones": [{"name": "left", "polygon": [[0, 0], [100, 0], [100, 100], [0, 100]]}],
      "lines": [{"name": "mid", "points": [[100, 0], [100, 100]], "in": [150, 50]}]}})");
  // Keyed by the camera's number where zones.json uses its name, so the run covers both ways of
  // naming a camera.
  framelens::testing::write_file(dir.path() / "parking.json", R"({"1": {"zones": [
      {"name": "P1", "polygon": [[140, 40], [200, 40], [200, 100], [140, 100]]}]}})");
  // Four frames at 10 a second last 0.4 s, which is why the run below sets --zone-hold to 0.
  const fs::path clip = testing::write_video(dir.path() / "clip.avi", 4, 200, 100, 10.0);
  const auto run = testing::run_program(
      {"--library",
       FAKE_LIBRARY_PATH,
       "--models",
       (dir.path() / "models").string(),
       "--out",
       (dir.path() / "out").string(),
       "--track",
       "--parking",
       "--camera-name",
       "1=lobby",
       "--zones",
       "zones.json",
       "--parking-zones",
       "parking.json",
       "--zone-hold",
       "0",
       "--mqtt",
       "mqtt://127.0.0.1:" + std::to_string(broker.port()),
       "--mqtt-prefix",
       "site1",
       "--mqtt-discovery",
       "homeassistant",
       "--object-snapshots",
       "person",
       clip.string()},
      dir.path(),
      {{"FAKE_FRAMELENS_DETECT_SCRIPT", (dir.path() / "detect.txt").string()},
       {"FAKE_FRAMELENS_PARKING_SCRIPT", (dir.path() / "parking.txt").string()},
       {"FRAMELENS_MQTT_USER", kUser},
       {"FRAMELENS_MQTT_PASSWORD", kPassword}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Checked before anything is read from the broker, so that a message the program itself could
  // not deliver is seen here and not as a timeout further down.
  EXPECT_EQ(
      json::parse(testing::read_text(dir.path() / "out" / "summary.json"))["mqtt"]["undelivered"],
      0);

  // Each person track's best crop went out like a best face, with the file tracks.jsonl names.
  std::set<std::string> best_files;
  // A record without best_file makes at() throw and fails the test. The set of two names also
  // shows that the two tracks did not share a file.
  for (const json& track : testing::read_results(dir.path() / "out" / "tracks.jsonl")) {
    best_files.insert(track.at("best_file").get<std::string>());
  }
  EXPECT_EQ(best_files.size(), 2u);
  // Adds up the comparison as 0 or 1 for each message; two are expected, one for each person.
  const auto both_best = [](const std::vector<testing::ReceivedMessage>& messages) {
    int count = 0;
    for (const auto& message : messages) count += message.topic == "site1/lobby/best_object";
    return count >= 2;
  };
  // The program's exit does not mean the recorder has read everything yet, so the test waits for
  // both messages before looking at them.
  ASSERT_TRUE(during.wait_for(both_best, std::chrono::seconds(30))) << during.state();
  std::set<std::string> published_files;
  for (const auto& message : during.messages()) {
    if (message.topic != "site1/lobby/best_object") continue;
    const json best = json::parse(message.payload);
    EXPECT_EQ(best["class"], "person");
    published_files.insert(best["file"].get<std::string>());
    const auto jpeg = base64_decode(best["jpeg_base64"].get<std::string>());
    ASSERT_TRUE(jpeg);
    // The crop is exactly the scripted box, 10 wide and 20 high, with no margin around it.
    EXPECT_EQ(cv::imdecode(*jpeg, cv::IMREAD_COLOR).size(), cv::Size(10, 20));
  }
  EXPECT_EQ(published_files, best_files);

  // Subscribed only now, after the program is gone.
  const std::map<std::string, std::string> state = {{"site1/lobby/state/zone/left", "1"},
                                                    {"site1/lobby/state/line/mid/in", "1"},
                                                    {"site1/lobby/state/line/mid/out", "1"},
                                                    {"site1/lobby/state/parking/P1", "occupied"},
                                                    {"site1/available", "offline"}};
  const std::set<std::string> config_topics = {
      "homeassistant/sensor/site1_lobby/zone_left/config",
      "homeassistant/sensor/site1_lobby/line_mid_in/config",
      "homeassistant/sensor/site1_lobby/line_mid_out/config",
      "homeassistant/binary_sensor/site1_lobby/parking_P1/config"};
  // A second subscriber with no history: what it receives now comes from the broker's retained
  // messages, as the program has ended.
  testing::MqttRecorder late(broker.port(), kUser, kPassword, "#");
  ASSERT_TRUE(late.wait_ready(std::chrono::seconds(60))) << late.state();
  const auto received_all = [&](const std::vector<testing::ReceivedMessage>& messages) {
    std::size_t found = 0;
    for (const auto& message : messages) {
      // A topic is in one of the two tables at most, so a message adds 0 or 1, and the wait is
      // over at 5 + 4 = 9.
      found += state.count(message.topic) + config_topics.count(message.topic);
    }
    return found >= state.size() + config_topics.size();
  };
  ASSERT_TRUE(late.wait_for(received_all, std::chrono::seconds(30))) << late.state();
  std::map<std::string, testing::ReceivedMessage> retained;
  for (const auto& message : late.messages()) {
    // The wait above does not look at the retained flag, so it is applied here: a topic that
    // arrived without it stays out of the map and fails the checks below.
    if (message.retained) retained[message.topic] = message;
  }
  for (const auto& [topic, payload] : state) {
    // Has to come before the lookup, since operator[] on a map would add an empty message for an
    // absent topic.
    ASSERT_EQ(retained.count(topic), 1u) << topic;
    EXPECT_EQ(retained[topic].payload, payload) << topic;
  }
  for (const std::string& topic : config_topics) {
    ASSERT_EQ(retained.count(topic), 1u) << topic;
    const json config = json::parse(retained[topic].payload);
    EXPECT_EQ(config["availability"][0]["topic"], "site1/available");
    EXPECT_EQ(config["device"]["identifiers"][0], "site1_lobby");
    EXPECT_EQ(config["device"]["name"], "framelens camera 1 (lobby)");
    for (const char* key : {"name", "unique_id", "state_topic", "availability", "device"}) {
      EXPECT_TRUE(config.contains(key)) << topic << ": " << key;
    }
    // Ties the two tables together: the topic a config points to must be one of those with a
    // retained value, so a dashboard that finds the sensor also finds its state.
    EXPECT_EQ(state.count(config["state_topic"].get<std::string>()), 1u) << topic;
  }
  // Events went under the prefix and the camera's name, not under framelens/1.
  for (const auto& message : late.messages()) {
    // Here rfind must give something other than 0, so that no topic starts with the default
    // prefix.
    EXPECT_NE(message.topic.rfind("framelens/", 0), 0u) << message.topic;
  }
}

#endif  // FRAMELENS_TEST_BROKER

}  // namespace
}  // namespace framelens::app
