/*
 * Keeps a running byte total beside the deque: what enters or leaves changes it by topic plus
 * payload size, so the bounds are checked without walking the messages.
 */
#include "mqtt/mqtt_queue.h"

#include <utility>

namespace framelens::app {

void MqttQueue::push(MqttMessage message) {
  const std::size_t size = size_of(message);
  while (!messages_.empty() && (messages_.size() >= max_messages_ || bytes_ + size > max_bytes_)) {
    bytes_ -= size_of(messages_.front());
    messages_.pop_front();
    ++dropped_;
  }
  bytes_ += size;
  messages_.push_back(std::move(message));
}

void MqttQueue::push_front(MqttMessage message) {
  bytes_ += size_of(message);
  messages_.push_front(std::move(message));
}

MqttMessage MqttQueue::pop() {
  MqttMessage message = std::move(messages_.front());
  messages_.pop_front();
  // Measured on the moved-out message, as the front's strings had already given up their contents.
  bytes_ -= size_of(message);
  return message;
}

}  // namespace framelens::app
