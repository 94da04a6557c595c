// Progress of each camera while the run goes: a redrawn line per camera on standard error when
// it is a terminal (fitted to its width), a plain line every few seconds otherwise; at the end
// a last line per camera saying how it ended (done, interrupted, gave up, failed).
#ifndef FRAMELENS_APP_PROGRESS_H
#define FRAMELENS_APP_PROGRESS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace framelens::app {

// How a camera's run ended, or that it still goes.
enum class CameraState { running, done, interrupted, gave_up, failed };

const char* camera_state_name(CameraState state);  // "" while running

// Written by a camera's thread, read by the reporter.
struct CameraProgress {
  int camera = 0;
  long long expected = -1;  // frames the camera will analyse, -1 when not known
  std::atomic<long long> analysed{0};
  std::atomic<bool> finished{false};
  std::atomic<CameraState> state{CameraState::running};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Frames a camera will analyse: every `every`th of frame_count, at most max_frames (0: all);
// -1 when the source's length is not known and there is no limit.
long long expected_frames(long long frame_count, int every, long long max_frames);

// One camera's line: "camera 1 [#####.....]  20/41  9.8 fps  0:02 left", or without a bar and
// the time left when the length is not known.
std::string progress_line(int camera, long long analysed, long long expected, double seconds,
                          bool with_bar);

// The same line with the camera's state ("done", "interrupted", ...) at its end, made to fit
// in `columns` characters (0: no limit): the bar narrows and goes, then the time left, the
// rate and the word "frames"; what still does not fit is cut.
std::string fitted_progress_line(int camera, long long analysed, long long expected, double seconds,
                                 bool with_bar, const std::string& state, std::size_t columns);

// Columns of the terminal on standard error; 0 when it is none or its width is unknown.
std::size_t terminal_columns();

class ProgressReporter {
 public:
  // terminal: redraw the lines in place every fifth of a second, fitted to the width columns()
  // gives at that moment; else print plain lines every `interval`.
  ProgressReporter(std::vector<const CameraProgress*> cameras, std::ostream& out, bool terminal,
                   std::chrono::milliseconds interval = std::chrono::seconds(5),
                   std::function<std::size_t()> columns = terminal_columns);
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // Prints a message line above the progress lines, which are drawn again below it.
  void print(const std::string& line);
  // Stops the reporter after a last report.
  void stop();

 private:
  void run();
  // final: the last report, giving every camera's state.
  void report(bool final);
  std::string lines(bool final);

  std::vector<const CameraProgress*> cameras_;
  std::ostream& out_;
  bool terminal_;
  std::chrono::milliseconds interval_;
  std::function<std::size_t()> columns_;
  std::mutex out_mutex_;  // one writer at a time: the reporter or a message
  bool drawn_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_PROGRESS_H
