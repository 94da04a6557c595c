#include "support/mjpeg_server.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace framelens::app::testing {

MjpegServer::MjpegServer(const MjpegServerSettings& settings) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {"/usr/bin/python3", MJPEG_SERVER_SCRIPT,
                                   "--frames",         settings.frames.string(),
                                   "--per-connection", std::to_string(settings.per_connection),
                                   "--connections",    std::to_string(settings.connections),
                                   "--down",           std::to_string(settings.down_seconds),
                                   "--lifetime",       std::to_string(settings.lifetime_seconds)};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  // The first line is "port N" once the server listens.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out[0], POLLIN, 0};
    if (poll(&ready, 1, 200) <= 0) continue;
    char chunk[64];
    const ssize_t got = read(out[0], chunk, sizeof chunk);
    if (got <= 0) break;
    line.append(chunk, static_cast<std::size_t>(got));
  }
  close(out[0]);
  if (std::sscanf(line.c_str(), "port %d", &port_) != 1 || port_ <= 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the MJPEG test server did not start: " + line);
  }
}

MjpegServer::~MjpegServer() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::string MjpegServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/video.mjpg";
}

}  // namespace framelens::app::testing
