/*
 * Moves messages from the analysis to the broker across three kinds of threads: callers that
 * queue, the sender thread, and libmosquitto's network thread that runs the callbacks. They share
 * the queue, the flags and the counts under mutex_, and wake one another through changed_. The
 * sender counts a message in in_flight_ before handing it over, and on_publish takes it off again.
 * The say_ function runs on any of these threads, without mutex_ held.
 */
#include "mqtt/mqtt_publisher.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <utility>

#include <mosquitto.h>

#include "mqtt/mqtt_messages.h"

namespace framelens::app {

namespace {

constexpr int kKeepAliveSeconds = 10;
constexpr int kQos = 1;
constexpr auto kOfflineWait = std::chrono::seconds(2);

// libmosquitto keeps one process-wide state: set up once, never torn down while in use.
void init_library_once() {
  // The static runs the setup once, even with several threads, and keeps the result, so after a
  // failure every later publisher throws as well.
  static const int result = mosquitto_lib_init();
  if (result != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error(std::string("MQTT: ") + mosquitto_strerror(result));
  }
}

// Three significant digits: 67108864 bytes gives "64 MiB", 1572864 gives "1.5 MiB".
std::string mebibytes(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace

// The queue is sized from settings_, not from the moved-from parameter, which relies on settings_
// being declared before queue_.
MqttPublisher::MqttPublisher(MqttSettings settings, std::function<void(const std::string&)> say)
    : settings_(std::move(settings)),
      say_(std::move(say)),
      queue_(settings_.queue_messages, settings_.queue_bytes) {
  init_library_once();
  // A client id of its own per run: a broker drops the older of two clients with one id.
  char id[32];
  std::snprintf(id, sizeof id, "framelens-%08x", static_cast<unsigned>(std::random_device()()));
  // A clean session: the program only publishes, and what it publishes is kept on this side
  // (the queue, and libmosquitto's unacknowledged messages) until the broker confirms it.
  client_ = mosquitto_new(id, true, this);
  if (client_ == nullptr) throw std::runtime_error("MQTT: cannot create a client");
  // A destructor does not run for an object whose constructor throws, so the client has to be
  // freed here before throwing.
  const auto check = [&](int result, const char* what) {
    if (result == MOSQ_ERR_SUCCESS) return;
    mosquitto_destroy(client_);
    client_ = nullptr;
    throw std::runtime_error(std::string("MQTT: ") + what + ": " + mosquitto_strerror(result));
  };
  // The will travels in the CONNECT packet, so it must be set before connecting. The length leaves
  // out the terminating null: 7 bytes for "offline".
  check(mosquitto_will_set(client_, kAvailabilityTopic, static_cast<int>(sizeof kOffline - 1),
                           kOffline, kQos, true),
        "last will");
  if (!settings_.user.empty()) {
    check(mosquitto_username_pw_set(
              client_, settings_.user.c_str(),
              settings_.password.empty() ? nullptr : settings_.password.c_str()),
          "credentials");
  }
  mosquitto_reconnect_delay_set(client_, 1, 2, false);
  // The window is ours; libmosquitto's own limit stays above it so it never holds messages back.
  mosquitto_max_inflight_messages_set(client_, kInFlightWindow + 10);
  mosquitto_connect_callback_set(client_, &MqttPublisher::on_connect);
  mosquitto_disconnect_callback_set(client_, &MqttPublisher::on_disconnect);
  mosquitto_publish_callback_set(client_, &MqttPublisher::on_publish);
  // No mosquitto_threaded_set: that is for an application driving the network loop from its own
  // threads; mosquitto_loop_start runs libmosquitto's thread, which also sends the CONNECT.
  const int connect = mosquitto_connect_async(client_, settings_.address.host.c_str(),
                                              settings_.address.port, kKeepAliveSeconds);
  if (connect != MOSQ_ERR_SUCCESS) {
    // Not fatal: the network thread keeps trying, and events wait in the queue meanwhile.
    say_("MQTT: " + where() + " not reachable yet (" + mosquitto_strerror(connect) +
         "); events are queued until it is");
    // Makes on_connect announce the first success, which is otherwise silent, and keeps later
    // refusals from being reported again.
    lost_reported_ = true;
  }
  check(mosquitto_loop_start(client_), "network thread");
  // Started last, when the client and all the state that send_loop reads are ready.
  sender_ = std::thread([this] { send_loop(); });
}

// stop() ends both threads first, so nothing uses the client when it is destroyed.
MqttPublisher::~MqttPublisher() {
  stop();
  if (client_ != nullptr) mosquitto_destroy(client_);
}

std::string MqttPublisher::where() const {
  return "broker " + settings_.address.host + ":" + std::to_string(settings_.address.port);
}

void MqttPublisher::on_connect(struct mosquitto*, void* self, int code) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  std::string news;
  {
    std::lock_guard<std::mutex> guard(publisher->mutex_);
    if (code == 0) {
      publisher->connected_ = true;
      // Needed on every connection, not just the first: after a lost one the broker may have
      // replaced the retained "online" with the will.
      publisher->announce_online_ = true;
      ++publisher->counts_.connects;
      if (publisher->counts_.connects > 1 || publisher->lost_reported_) {
        news = "MQTT: connected to " + publisher->where();
      }
      publisher->lost_reported_ = false;
      publisher->drop_reported_ = false;
    } else if (!publisher->lost_reported_) {
      news = "MQTT: " + publisher->where() +
             " refused the connection: " + mosquitto_connack_string(code);
      publisher->lost_reported_ = true;
    }
  }
  publisher->changed_.notify_all();
  if (!news.empty()) publisher->say_(news);
}

// A code of 0 is a disconnect this side asked for and is not reported. in_flight_ is left alone,
// because libmosquitto still holds those messages and their acknowledgements come after the
// reconnection.
void MqttPublisher::on_disconnect(struct mosquitto*, void* self, int code) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  std::string news;
  {
    std::lock_guard<std::mutex> guard(publisher->mutex_);
    publisher->connected_ = false;
    if (code != 0 && !publisher->stopping_ && !publisher->lost_reported_) {
      news = "MQTT: lost " + publisher->where() + "; reconnecting, events are queued meanwhile";
      publisher->lost_reported_ = true;
    }
  }
  publisher->changed_.notify_all();
  if (!news.empty()) publisher->say_(news);
}

void MqttPublisher::on_publish(struct mosquitto*, void* self, int) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  {
    std::lock_guard<std::mutex> guard(publisher->mutex_);
    if (publisher->in_flight_ > 0) --publisher->in_flight_;
    ++publisher->counts_.acknowledged;
  }
  publisher->changed_.notify_all();
}

void MqttPublisher::publish(const Event& event) {
  for (MqttMessage& message : mqtt_messages(event)) publish_message(std::move(message));
}

// Messages are accepted while stop() is draining, and ignored without being counted once stopped_
// is set. Comparing the drop count before and after the push shows whether this message pushed out
// others.
void MqttPublisher::publish_message(MqttMessage message) {
  std::string news;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_) return;
    const std::size_t dropped_before = queue_.dropped();
    queue_.push(std::move(message));
    ++counts_.queued;
    if (!connected_) ++counts_.while_disconnected;
    if (queue_.dropped() > dropped_before && !drop_reported_) {
      drop_reported_ = true;
      news = "MQTT: the queue for " + where() + " is full (" +
             std::to_string(settings_.queue_messages) + " messages or " +
             mebibytes(settings_.queue_bytes) +
             "): the oldest messages are dropped until the broker takes them again";
    }
  }
  changed_.notify_all();
  if (!news.empty()) say_(news);
}

void MqttPublisher::send_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    // With 100 messages unacknowledged the sender sleeps until on_publish frees a place. After a
    // connection "online" goes ahead of the queued events.
    changed_.wait(lock, [&] {
      return stopped_ ||
             (connected_ && in_flight_ < kInFlightWindow && (announce_online_ || !queue_.empty()));
    });
    if (stopped_) return;
    MqttMessage message;
    if (announce_online_) {
      // Cleared before the lock is released, so a reconnection during the send can request another
      // announcement.
      announce_online_ = false;
      message = MqttMessage{kAvailabilityTopic, kOnline, true};
    } else {
      message = queue_.pop();
    }
    // Counted before the call, since the acknowledgement can arrive on the network thread before
    // mosquitto_publish returns. The lock is released because the callbacks take the same mutex.
    ++in_flight_;
    lock.unlock();
    const int result = mosquitto_publish(client_, nullptr, message.topic.c_str(),
                                         static_cast<int>(message.payload.size()),
                                         message.payload.data(), kQos, message.retain);
    lock.lock();
    // MOSQ_ERR_NO_CONN (the connection went since on_connect) still leaves a QoS 1 message with
    // libmosquitto, which sends it after reconnecting: it stays in flight like a sent one.
    if (result != MOSQ_ERR_SUCCESS && result != MOSQ_ERR_NO_CONN) {
      // No acknowledgement will come for a refused message, so its place in the window is given
      // back here. The message is not queued again.
      --in_flight_;
      ++counts_.rejected;
      if (!reject_reported_) {
        reject_reported_ = true;
        const std::string news =
            "MQTT: a message on " + message.topic + " was refused: " + mosquitto_strerror(result);
        lock.unlock();
        say_(news);
        lock.lock();
      }
    }
  }
}

// Drains, stops the sender, says offline, then ends the network thread, in that order. stopping_
// merely silences the report of a lost connection; stopped_ is what ends the sender and turns new
// messages away.
void MqttPublisher::stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_ || client_ == nullptr) return;
  stopping_ = true;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(settings_.drain_seconds));
  const bool drained = changed_.wait_until(lock, deadline, [&] {
    return queue_.empty() && in_flight_ == 0 && !announce_online_ && connected_;
  });
  // With 3 messages queued and 2 unacknowledged this is 5.
  counts_.undelivered = queue_.size() + static_cast<std::size_t>(in_flight_);
  const bool connected = connected_;
  stopped_ = true;
  lock.unlock();
  changed_.notify_all();
  // Joined with the lock released, since the sender needs it to see stopped_. Once it has ended,
  // it cannot publish anything after "offline".
  if (sender_.joinable()) sender_.join();
  if (connected) {
    // A clean goodbye; a broker that lost us meanwhile sends the will instead.
    lock.lock();
    ++in_flight_;
    lock.unlock();
    const int result =
        mosquitto_publish(client_, nullptr, kAvailabilityTopic,
                          static_cast<int>(sizeof kOffline - 1), kOffline, kQos, true);
    lock.lock();
    if (result == MOSQ_ERR_SUCCESS) {
      // in_flight_ also covers earlier messages still unacknowledged, so this waits for them too,
      // unless the connection goes or the time runs out.
      changed_.wait_for(lock, kOfflineWait, [&] { return in_flight_ == 0 || !connected_; });
    }
    lock.unlock();
  }
  // The disconnect must come first: without force, mosquitto_loop_stop waits for the network
  // thread, which ends once a disconnect was requested.
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  if (!drained && counts_.undelivered > 0) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", settings_.drain_seconds);
    say_("MQTT: " + std::to_string(counts_.undelivered) + " messages not delivered to " + where() +
         " within " + seconds + " s");
  }
}

// The queue keeps its own drop count, so it is filled into the copy here, under the same lock as
// the rest.
MqttCounts MqttPublisher::counts() const {
  std::lock_guard<std::mutex> guard(mutex_);
  MqttCounts counts = counts_;
  counts.dropped = queue_.dropped();
  return counts;
}

}  // namespace framelens::app
