// Running the framelens program as a user would, and making small media for it.
#ifndef FRAMELENS_TESTS_APP_SUPPORT_PROGRAM_RUNNER_H
#define FRAMELENS_TESTS_APP_SUPPORT_PROGRAM_RUNNER_H

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

namespace framelens::app::testing {

struct ProgramRun {
  int exit_code = -1;
  std::string out;                    // standard output
  std::string err;                    // standard error
  double seconds_after_signal = 0.0;  // from the signal to the end, for interrupted runs
};

// Runs the built program with args in folder cwd, with extra environment variables; waits for
// it and returns what it wrote.
ProgramRun run_program(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                       const std::map<std::string, std::string>& env = {});

// The same, sending the program SIGINT (as Ctrl-C does) once `started_file` holds something
// (at least `lines` lines), i.e. once the run is under way (within a minute, or the program is
// interrupted anyway). signal_number replaces SIGINT, e.g. SIGKILL for a crash.
ProgramRun run_program_interrupted(const std::vector<std::string>& args,
                                   const std::filesystem::path& cwd,
                                   const std::map<std::string, std::string>& env,
                                   const std::filesystem::path& started_file, std::size_t lines = 1,
                                   int signal_number = 2);

// A textured frame that changes with index, so that every crop of it is distinctive.
cv::Mat textured_frame(int width, int height, int index);

// Writes the JPEG frames of `connections` stream connections of `per_connection` frames each
// into dir as frame0000.jpg, frame0001.jpg, ...; each connection's frames have their own width
// (64 + 16 per connection, sides multiples of 8 as RTP/JPEG needs), so that the results show
// which connection a frame came from. Returns dir.
std::filesystem::path write_connection_frames(const std::filesystem::path& dir, int connections,
                                              int per_connection);

// Writes an MJPG .avi of `frames` textured frames; returns its path.
std::filesystem::path write_video(const std::filesystem::path& path, int frames, int width,
                                  int height, double fps);

// Lays out a models folder for the stand-in library: files under the fixed names holding
// `content`.
void write_fake_models(const std::filesystem::path& dir, const std::string& content = "model");

// The JSON objects of results.jsonl, one per line; fails the test on an invalid line.
std::vector<nlohmann::json> read_results(const std::filesystem::path& results_file);

std::string read_text(const std::filesystem::path& path);

}  // namespace framelens::app::testing

#endif  // FRAMELENS_TESTS_APP_SUPPORT_PROGRAM_RUNNER_H
