#include "support/program_runner.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "framelens/framelens.h"
#include "testkit/platform.h"
#include "testkit/temp_dir.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace framelens::app::testing {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
#if defined(_WIN32)
  // The program's standard streams are in text mode there, which writes each "\n" as "\r\n".
  std::string lines = text.str();
  std::string::size_type at = 0;
  while ((at = lines.find("\r\n", at)) != std::string::npos) lines.erase(at, 1);
  return lines;
#else
  return text.str();
#endif
}

ProgramRun run_program(const std::vector<std::string>& args, const fs::path& cwd,
                       const std::map<std::string, std::string>& env) {
  framelens::testing::TempDir capture;
  const fs::path out_path = capture.path() / "stdout";
  const fs::path err_path = capture.path() / "stderr";
  ProgramRun run;
  run.exit_code =
      framelens::testing::run_process(FRAMELENS_APP_PATH, args, cwd, env, out_path, err_path)
          .exit_code;
  run.out = read_text(out_path);
  run.err = read_text(err_path);
  return run;
}

#if defined(_WIN32)

ProgramRun run_program_interrupted(const std::vector<std::string>&, const fs::path&,
                                   const std::map<std::string, std::string>&, const fs::path&,
                                   std::size_t, int) {
  throw std::runtime_error("interrupting a program run needs POSIX signals");
}

#else

ProgramRun run_program_interrupted(const std::vector<std::string>& args, const fs::path& cwd,
                                   const std::map<std::string, std::string>& env,
                                   const fs::path& started_file, std::size_t lines,
                                   int signal_number) {
  framelens::testing::TempDir capture;
  const fs::path out_path = capture.path() / "stdout";
  const fs::path err_path = capture.path() / "stderr";
  std::vector<std::string> argv_storage{FRAMELENS_APP_PATH};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0) {
      _exit(127);
    }
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // A signal before the program installed its handler would end it outright.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  const auto lines_in = [&] {
    std::ifstream in(started_file, std::ios::binary);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  };
  while (std::chrono::steady_clock::now() < deadline && lines_in() < lines) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(child, signal_number);  // SIGINT as Ctrl-C does
  const auto signalled = std::chrono::steady_clock::now();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ProgramRun run;
  run.seconds_after_signal =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_text(out_path);
  run.err = read_text(err_path);
  return run;
}

#endif

cv::Mat textured_frame(int width, int height, int index) {
  cv::Mat frame(height, width, CV_8UC3);
  cv::RNG random(static_cast<std::uint64_t>(1234 + index));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      frame.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uchar>((x * 3 + index * 7) & 255),
                    static_cast<uchar>((y * 5) & 255), static_cast<uchar>(((x ^ y) * 2) & 255));
    }
  }
  for (int k = 0; k < 12; ++k) {
    const cv::Point centre(random.uniform(0, width), random.uniform(0, height));
    cv::circle(frame, centre, random.uniform(4, 20),
               cv::Scalar(random.uniform(0, 256), random.uniform(0, 256), random.uniform(0, 256)),
               cv::FILLED);
  }
  return frame;
}

fs::path write_connection_frames(const fs::path& dir, int connections, int per_connection) {
  fs::create_directories(dir);
  int number = 0;
  for (int c = 0; c < connections; ++c) {
    for (int i = 0; i < per_connection; ++i, ++number) {
      char name[32];
      std::snprintf(name, sizeof name, "frame%04d.jpg", number);
      cv::imwrite((dir / name).string(), textured_frame(64 + 16 * c, 48, number));
    }
  }
  return dir;
}

fs::path write_video(const fs::path& path, int frames, int width, int height, double fps) {
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps,
                         cv::Size(width, height), true);
  if (!writer.isOpened()) throw std::runtime_error("cannot write " + path.string());
  for (int i = 0; i < frames; ++i) writer.write(textured_frame(width, height, i));
  writer.release();
  return path;
}

void write_fake_models(const fs::path& dir, const std::string& content) {
  for (const char* name :
       {kDarknetCfgFile, kDarknetWeightsFile, kFaceModelFile, kParkingModelFile}) {
    framelens::testing::write_file(dir / name, content);
  }
}

std::vector<nlohmann::json> read_results(const fs::path& results_file) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(results_file);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    try {
      lines.push_back(nlohmann::json::parse(line));
    } catch (const nlohmann::json::parse_error& error) {
      ADD_FAILURE() << results_file << " line " << number << " is not JSON: " << error.what();
    }
  }
  return lines;
}

}  // namespace framelens::app::testing
