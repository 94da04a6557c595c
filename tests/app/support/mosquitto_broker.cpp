// Built only with MQTT: it needs libmosquitto, as the program does, and runs the broker the
// POSIX way.
#if defined(FRAMELENS_HAVE_MQTT) && !defined(_WIN32)
#include "support/mosquitto_broker.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "support/program_runner.h"

namespace framelens::app::testing {

namespace fs = std::filesystem;

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(10);

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// In a child after fork: dies with the test process, so that a crashed or killed test leaves
// no broker behind.
void die_with_parent(pid_t parent) {
#if defined(__linux__)
  prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
  if (getppid() != parent) _exit(127);
}

// Runs a program to its end (at most 30 s) with its output going to log; its exit code.
int run_quietly(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<std::string> storage = args;
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    die_with_parent(parent);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

fs::path mosquitto_binary() {
  for (const char* candidate : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

MosquittoBroker::MosquittoBroker(const fs::path& dir, const std::string& user,
                                 const std::string& password)
    : dir_(dir), user_(user) {
  fs::create_directories(dir_ / "data");
  const fs::path passwords = dir_ / "passwords";
  std::ofstream(passwords).close();
  fs::permissions(passwords, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path passwd_tool =
      mosquitto_binary().parent_path().parent_path() / "bin" / "mosquitto_passwd";
  if (run_quietly({passwd_tool.string(), "-b", passwords.string(), user, password},
                  dir_ / "mosquitto_passwd.log") != 0) {
    throw std::runtime_error("mosquitto_passwd failed: " +
                             read_text(dir_ / "mosquitto_passwd.log"));
  }
}

MosquittoBroker::~MosquittoBroker() {
  stop();
}

bool MosquittoBroker::start() {
  if (pid_ > 0) return true;
  if (port_ != 0) return start_on_port();
  // Another program may take the free port before the broker binds it: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_port();
    if (start_on_port()) return true;
  }
  return false;
}

bool MosquittoBroker::start_on_port() {
  {
    // A broker started by root drops to the user "mosquitto", who may not enter this folder:
    // it stays the user running the test.
    const passwd* me = getpwuid(geteuid());
    std::ofstream config(dir_ / "mosquitto.conf", std::ios::trunc);
    config << "listener " << port_ << " 127.0.0.1\n"
           << "user " << (me != nullptr ? me->pw_name : "mosquitto") << "\n"
           << "allow_anonymous false\n"
           << "password_file " << (dir_ / "passwords").string() << "\n"
           << "persistence true\n"
           << "persistence_location " << (dir_ / "data").string() << "/\n"
           << "max_queued_messages 100000\n"
           << "log_dest file " << (dir_ / "mosquitto.log").string() << "\n"
           << "log_type all\n";
  }
  const fs::path binary = mosquitto_binary();
  const std::string config = (dir_ / "mosquitto.conf").string();
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    die_with_parent(parent);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execl(binary.c_str(), binary.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == pid_) {
      pid_ = -1;  // it ended: the port was taken, or the configuration refused
      return false;
    }
    if (accepts_connections(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return false;
}

void MosquittoBroker::stop() {
  if (pid_ <= 0) return;
  const auto pid = static_cast<pid_t>(pid_);
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::string MosquittoBroker::log() const {
  std::error_code error;
  if (!fs::exists(dir_ / "mosquitto.log", error)) return "(no broker log)";
  return read_text(dir_ / "mosquitto.log");
}

MqttRecorder::MqttRecorder(int port, const std::string& user, const std::string& password,
                           const std::string& topic_filter)
    : topic_filter_(topic_filter) {
  static std::atomic<int> serial{0};
  mosquitto_lib_init();
  const std::string id =
      "framelens-test-recorder-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  probe_topic_ = "framelens-test/probe/" + id;
  client_ = mosquitto_new(id.c_str(), false, this);  // a session that outlives a disconnection
  if (client_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
  mosquitto_reconnect_delay_set(client_, 1, 1, false);
  mosquitto_connect_with_flags_callback_set(client_, &MqttRecorder::on_connect);
  mosquitto_subscribe_callback_set(client_, &MqttRecorder::on_subscribe);
  mosquitto_message_callback_set(client_, &MqttRecorder::on_message);
  // A failed first attempt is retried by the network thread, as every later one.
  mosquitto_connect_async(client_, "127.0.0.1", port, 10);
  if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(client_);
    throw std::runtime_error("mosquitto_loop_start failed");
  }
}

MqttRecorder::~MqttRecorder() {
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

void MqttRecorder::on_connect(struct mosquitto* client, void* self, int code, int flags) {
  auto* recorder = static_cast<MqttRecorder*>(self);
  {
    std::lock_guard<std::mutex> guard(recorder->mutex_);
    ++recorder->connects_;
    recorder->last_connect_code_ = code;
  }
  // A session the broker kept (flag 1) still holds the subscription; subscribing again would
  // bring the retained messages once more.
  constexpr int kSessionPresent = 1;
  if (code != 0 || (flags & kSessionPresent) != 0) return;
  std::string filter = recorder->topic_filter_;
  std::string probe = recorder->probe_topic_;
  char* topics[] = {filter.data(), probe.data()};
  mosquitto_subscribe_multiple(client, nullptr, 2, topics, 1, 0, nullptr);
}

void MqttRecorder::on_subscribe(struct mosquitto*, void* self, int, int, const int*) {
  auto* recorder = static_cast<MqttRecorder*>(self);
  {
    std::lock_guard<std::mutex> guard(recorder->mutex_);
    recorder->subscribed_ = true;
  }
  recorder->changed_.notify_all();
  recorder->send_probe();
}

void MqttRecorder::send_probe() {
  mosquitto_publish(client_, nullptr, probe_topic_.c_str(), 5, "probe", 1, false);
}

void MqttRecorder::on_message(struct mosquitto*, void* self,
                              const struct mosquitto_message* message) {
  auto* recorder = static_cast<MqttRecorder*>(self);
  {
    std::lock_guard<std::mutex> guard(recorder->mutex_);
    if (recorder->probe_topic_ == message->topic) {
      recorder->probe_seen_ = true;
    } else {
      recorder->messages_.push_back({message->topic,
                                     std::string(static_cast<const char*>(message->payload),
                                                 static_cast<std::size_t>(message->payloadlen)),
                                     message->retain});
    }
  }
  recorder->changed_.notify_all();
}

bool MqttRecorder::wait_ready(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!probe_seen_) {
    const auto next =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    if (changed_.wait_until(lock, next, [&] { return probe_seen_; })) break;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (subscribed_) {
      lock.unlock();
      send_probe();  // QoS 1 makes a lost one unlikely; a slow broker may still want another
      lock.lock();
    }
  }
  return true;
}

bool MqttRecorder::wait_for(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                            std::chrono::seconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(messages_); });
}

std::vector<ReceivedMessage> MqttRecorder::messages() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return messages_;
}

std::string MqttRecorder::state() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return "recorder: " + std::to_string(connects_) + " connections (last CONNACK code " +
         std::to_string(last_connect_code_) + "), " +
         (subscribed_ ? "subscribed" : "not subscribed") + ", probe " +
         (probe_seen_ ? "seen" : "not seen") + ", " + std::to_string(messages_.size()) +
         " messages";
}

}  // namespace framelens::app::testing

#endif  // FRAMELENS_HAVE_MQTT && !_WIN32
