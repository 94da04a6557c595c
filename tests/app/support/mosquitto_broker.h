// A real MQTT broker for tests: Debian's mosquitto on a free port of 127.0.0.1, with its own
// configuration, a password file and persistence, so that it can be stopped and started again
// on the same port with its clients' sessions; and a recording subscriber built on libmosquitto.
#ifndef FRAMELENS_TESTS_APP_SUPPORT_MOSQUITTO_BROKER_H
#define FRAMELENS_TESTS_APP_SUPPORT_MOSQUITTO_BROKER_H

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace framelens::app::testing {

// The mosquitto program, or empty when it is not installed.
std::filesystem::path mosquitto_binary();

class MosquittoBroker {
 public:
  // Lays out the configuration in dir: a listener on 127.0.0.1 only, one user.
  MosquittoBroker(const std::filesystem::path& dir, const std::string& user,
                  const std::string& password);
  // Stops the broker if it runs: it never outlives the test (nor the test process, on Linux).
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts the broker and waits (up to 30 s) until it accepts connections; false when it did
  // not come up (its log is in log()). The first start picks a free port, later ones reuse it.
  bool start();
  // Stops it (SIGTERM, so that it saves its sessions; SIGKILL after 10 s) and waits for it.
  void stop();
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string log() const;

 private:
  bool start_on_port();

  std::filesystem::path dir_;
  std::string user_;
  int port_ = 0;
  long pid_ = -1;  // the broker process
};

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
};

// Subscribes to a topic filter at QoS 1 with a persistent session (the broker keeps what
// arrives for it while it is away), reconnecting by itself, and keeps every message.
class MqttRecorder {
 public:
  MqttRecorder(int port, const std::string& user, const std::string& password,
               const std::string& topic_filter);
  ~MqttRecorder();
  MqttRecorder(const MqttRecorder&) = delete;
  MqttRecorder& operator=(const MqttRecorder&) = delete;

  // Waits until a probe message this recorder publishes came back through the broker, which
  // proves the subscription is in force; the probe is sent again every 2 s until then. False
  // after the timeout, with what was reached in state().
  bool wait_ready(std::chrono::seconds timeout);
  // Waits until done(messages) holds; false after the timeout.
  bool wait_for(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                std::chrono::seconds timeout);
  std::vector<ReceivedMessage> messages() const;
  std::string state() const;

 private:
  static void on_connect(struct mosquitto*, void* self, int code, int flags);
  static void on_subscribe(struct mosquitto*, void* self, int, int, const int*);
  static void on_message(struct mosquitto*, void* self, const struct mosquitto_message* message);
  void send_probe();

  std::string topic_filter_;
  std::string probe_topic_;
  struct mosquitto* client_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int connects_ = 0;
  int last_connect_code_ = -1;
  bool subscribed_ = false;
  bool probe_seen_ = false;
  std::vector<ReceivedMessage> messages_;
};

}  // namespace framelens::app::testing

#endif  // FRAMELENS_TESTS_APP_SUPPORT_MOSQUITTO_BROKER_H
