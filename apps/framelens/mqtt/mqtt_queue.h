// The messages waiting for the MQTT broker, bounded in number and in bytes. When it is full the
// oldest message is dropped for the newest: the latest state of a camera matters most, and the
// event files keep every event whatever happens to the broker.
#ifndef FRAMELENS_APP_MQTT_QUEUE_H
#define FRAMELENS_APP_MQTT_QUEUE_H

#include <cstddef>
#include <deque>
#include <string>

namespace framelens::app {

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
};

class MqttQueue {
 public:
  MqttQueue(std::size_t max_messages, std::size_t max_bytes)
      : max_messages_(max_messages), max_bytes_(max_bytes) {}

  // Adds the message, dropping the oldest ones while it does not fit. A message larger than
  // the byte bound on its own still gets in, alone.
  void push(MqttMessage message);
  MqttMessage pop();  // the oldest; the queue must not be empty
  // Puts a popped message back as the oldest, without dropping anything: it was counted in
  // before.
  void push_front(MqttMessage message);
  const MqttMessage& front() const { return messages_.front(); }

  bool empty() const { return messages_.empty(); }
  std::size_t size() const { return messages_.size(); }
  std::size_t bytes() const { return bytes_; }
  // Messages dropped to make room, over the queue's life.
  std::size_t dropped() const { return dropped_; }

 private:
  static std::size_t size_of(const MqttMessage& message) {
    return message.topic.size() + message.payload.size();
  }

  std::size_t max_messages_;
  std::size_t max_bytes_;
  std::deque<MqttMessage> messages_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_MQTT_QUEUE_H
