#if defined(FRAMELENS_HAVE_MQTT) && !defined(_WIN32)
#include "support/mqtt_checks.h"

#include <gtest/gtest.h>

namespace framelens::app::testing {

std::vector<nlohmann::json> payloads_of(const std::vector<ReceivedMessage>& messages,
                                        const std::string& event) {
  const std::string suffix = "/" + event;
  std::vector<nlohmann::json> out;
  for (const ReceivedMessage& message : messages) {
    if (message.topic.rfind("framelens/", 0) != 0 || message.topic.size() < suffix.size() ||
        message.topic.compare(message.topic.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const nlohmann::json payload = nlohmann::json::parse(message.payload, nullptr, false);
    EXPECT_FALSE(payload.is_discarded()) << message.topic << ": " << message.payload;
    if (!payload.is_discarded()) out.push_back(payload);
  }
  return out;
}

std::set<std::string> as_set(const std::vector<nlohmann::json>& items) {
  std::set<std::string> out;
  for (const nlohmann::json& item : items) out.insert(item.dump());
  return out;
}

std::string missing(const std::set<std::string>& expected, const std::set<std::string>& got) {
  std::size_t count = 0;
  std::string text;
  for (const std::string& item : expected) {
    if (got.count(item) != 0) continue;
    if (++count <= 3) text += "\n  " + item;
  }
  if (count == 0) return {};
  return std::to_string(count) + " of " + std::to_string(expected.size()) + " missing, e.g." + text;
}

bool ended_offline(const std::vector<ReceivedMessage>& messages) {
  std::string last;
  for (const ReceivedMessage& message : messages) {
    if (message.topic == "framelens/available") last = message.payload;
  }
  return last == "offline";
}

}  // namespace framelens::app::testing

#endif  // FRAMELENS_HAVE_MQTT && !_WIN32
