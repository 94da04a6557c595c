// Reading what a recorder received from the program: payloads by event, compared as sets
// (QoS 1 may deliver a message twice), and each run's availability.
#ifndef FRAMELENS_TESTS_APP_SUPPORT_MQTT_CHECKS_H
#define FRAMELENS_TESTS_APP_SUPPORT_MQTT_CHECKS_H

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/mosquitto_broker.h"

namespace framelens::app::testing {

// The JSON payloads of the messages on framelens/<camera>/<event>; fails the test on one that
// does not parse.
std::vector<nlohmann::json> payloads_of(const std::vector<ReceivedMessage>& messages,
                                        const std::string& event);

// Each item once, as its text.
std::set<std::string> as_set(const std::vector<nlohmann::json>& items);

// What of expected is not in got, as a short text for a failure message ("" when nothing).
std::string missing(const std::set<std::string>& expected, const std::set<std::string>& got);

// framelens/available said offline after its last online.
bool ended_offline(const std::vector<ReceivedMessage>& messages);

}  // namespace framelens::app::testing

#endif  // FRAMELENS_TESTS_APP_SUPPORT_MQTT_CHECKS_H
