/*
 * Turns the --mqtt options into a running publisher, or into a null pointer when they are not
 * enabled. start_mqtt() parses the URL, gathers the settings, reports notices through say and
 * hands the settings to a PublisherRun, which owns the publisher. Events then go in through
 * sink(), and finish() stops the publisher and returns the counts that format_mqtt_summary() turns
 * into text. A build without MQTT keeps the same function, which refuses enabled options.
 */
#include "mqtt/mqtt_run.h"

#include <stdexcept>
#include <utility>

#include "client/setup_error.h"
#if defined(FRAMELENS_HAVE_MQTT)
#include "mqtt/mqtt_publisher.h"
#include "mqtt/mqtt_url.h"
#endif

namespace framelens::app {

#if defined(FRAMELENS_HAVE_MQTT)

namespace {

class PublisherRun final : public MqttRun {
 public:
  PublisherRun(MqttSettings settings, const std::function<void(const std::string&)>& say)
      : publisher_(std::move(settings), say) {}

  EventSink& sink() override { return publisher_; }

  nlohmann::json finish() override {
    publisher_.stop();
    // Read after stop(), so that the counts take in what happens during the shutdown.
    const MqttCounts counts = publisher_.counts();
    return {{"broker", publisher_.where().substr(7)},
            {"messages", counts.queued},
            {"while_disconnected", counts.while_disconnected},
            {"dropped", counts.dropped},
            {"rejected", counts.rejected},
            {"undelivered", counts.undelivered},
            {"connections", counts.connects}};
  }

 private:
  MqttPublisher publisher_;
};

}  // namespace

std::unique_ptr<MqttRun> start_mqtt(const MqttOptions& options,
                                    const std::function<void(const std::string&)>& say) {
  if (!options.enabled()) return nullptr;
  MqttSettings settings;
  std::string problem;
  const auto address = parse_mqtt_url(options.url, &problem);
  if (!address) throw SetupError("--mqtt: " + problem);  // checked with the options already
  settings.address = *address;
  settings.user = options.user;
  settings.password = options.password;
  settings.queue_messages = static_cast<std::size_t>(options.queue);
  if (const auto warning = password_file_warning(options)) say(*warning);
  if (settings.user.empty() && !settings.password.empty()) {
    say("MQTT: a password without a user name is not sent (set FRAMELENS_MQTT_USER)");
  }
  say("events are published to mqtt://" + address->host + ":" + std::to_string(address->port) +
      (options.user.empty() ? "" : " as " + options.user));
  try {
    // A runtime_error from the constructor becomes a SetupError, the type a bad URL gives too, so
    // the caller handles one kind of setup failure. settings is moved from and must not be read
    // afterwards.
    return std::make_unique<PublisherRun>(std::move(settings), say);
  } catch (const std::runtime_error& error) {
    throw SetupError(error.what());
  }
}

#else

std::unique_ptr<MqttRun> start_mqtt(const MqttOptions& options,
                                    const std::function<void(const std::string&)>&) {
  if (!options.enabled()) return nullptr;
  throw SetupError("--mqtt: this framelens was built without MQTT (FRAMELENS_APP_MQTT=OFF)");
}

#endif

std::string format_mqtt_summary(const nlohmann::json& counts) {
  // A missing key reads as 0, so an object without some of the counts still gives a whole line.
  const auto number = [&](const char* key) { return std::to_string(counts.value(key, 0)); };
  return "MQTT " + counts.value("broker", std::string()) + ": " + number("messages") +
         " messages (" + number("while_disconnected") + " queued while it was away), " +
         number("dropped") + " dropped from the full queue, " + number("rejected") + " refused, " +
         number("undelivered") + " undelivered, " + number("connections") + " connections\n";
}

}  // namespace framelens::app
