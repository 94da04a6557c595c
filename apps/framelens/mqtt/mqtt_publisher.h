// Publishing events to an MQTT broker with libmosquitto, on framelens/<camera>/<event> topics
// (track_start, track_end, best_face, occupancy) as JSON at QoS 1, and the retained
// framelens/available "online", with "offline" as the last will and on a clean stop.
//
// The analysis never waits for the broker: publish() only queues. A sender thread hands queued
// messages to libmosquitto while connected, at most kInFlightWindow unacknowledged at a time.
// libmosquitto keeps each of those until the broker acknowledges it and sends it again after a
// reconnection (it reconnects by itself, after 1 s, then every 2 s), so a message handed over is
// never lost to a broker restart. While the broker is away messages wait in the bounded queue;
// when it is full the oldest is dropped, said once per outage and counted. stop() waits up to
// kDrainSeconds for everything to be acknowledged before it says offline and disconnects.
#ifndef FRAMELENS_APP_MQTT_PUBLISHER_H
#define FRAMELENS_APP_MQTT_PUBLISHER_H

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "events/events.h"
#include "mqtt/mqtt_queue.h"
#include "mqtt/mqtt_url.h"

struct mosquitto;

namespace framelens::app {

struct MqttSettings {
  MqttAddress address;
  std::string user;      // empty: none
  std::string password;  // handed to libmosquitto only, never written anywhere
  std::size_t queue_messages = 1000;
  std::size_t queue_bytes = std::size_t{64} << 20;
  double drain_seconds = 5.0;  // how long stop() waits for the broker to take the rest
};

struct MqttCounts {
  std::size_t queued = 0;              // messages made of events
  std::size_t while_disconnected = 0;  // of those, queued while the broker was away
  std::size_t acknowledged = 0;        // confirmed by the broker (PUBACK), availability included
  std::size_t dropped = 0;             // pushed out of the full queue
  std::size_t rejected = 0;            // refused by libmosquitto (e.g. out of memory)
  std::size_t undelivered = 0;         // still waiting when stop() gave up
  std::size_t connects = 0;            // successful connections, the first included
};

class MqttPublisher : public EventSink {
 public:
  static constexpr int kInFlightWindow = 100;

  // say: where connection news go (never credentials). Connects in the background; throws
  // std::runtime_error when libmosquitto cannot be set up at all.
  MqttPublisher(MqttSettings settings, std::function<void(const std::string&)> say);
  ~MqttPublisher() override;
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  void publish(const Event& event) override;
  // Queues one message as it is (what publish() does for each message of an event).
  void publish_message(MqttMessage message);
  // Waits (bounded) for the queue to be delivered, says offline, disconnects. Idempotent.
  void stop();
  MqttCounts counts() const;
  std::string where() const;  // "broker HOST:PORT", for messages

 private:
  static void on_connect(struct mosquitto*, void* self, int code);
  static void on_disconnect(struct mosquitto*, void* self, int code);
  static void on_publish(struct mosquitto*, void* self, int mid);
  void send_loop();

  MqttSettings settings_;
  std::function<void(const std::string&)> say_;
  struct mosquitto* client_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  MqttQueue queue_;
  bool connected_ = false;
  bool announce_online_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  bool lost_reported_ = false;
  bool drop_reported_ = false;
  bool reject_reported_ = false;
  int in_flight_ = 0;  // handed to libmosquitto, not yet acknowledged
  MqttCounts counts_;
  std::thread sender_;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_MQTT_PUBLISHER_H
