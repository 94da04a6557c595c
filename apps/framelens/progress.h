// Progress of each camera while the run goes: a redrawn bar on standard error when it is a
// terminal, a plain line every few seconds otherwise.
#ifndef FRAMELENS_APP_PROGRESS_H
#define FRAMELENS_APP_PROGRESS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace framelens::app {

// Written by a camera's thread, read by the reporter.
struct CameraProgress {
  int camera = 0;
  long long expected = -1;  // frames the camera will analyse, -1 when not known
  std::atomic<long long> analysed{0};
  std::atomic<bool> finished{false};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Frames a camera will analyse: every `every`th of frame_count, at most max_frames (0: all);
// -1 when the source's length is not known and there is no limit.
long long expected_frames(long long frame_count, int every, long long max_frames);

// One camera's line: "camera 1 [#####.....]  20/41  9.8 fps  0:02 left", or without a bar and
// the time left when the length is not known.
std::string progress_line(int camera, long long analysed, long long expected, double seconds,
                          bool with_bar);

class ProgressReporter {
 public:
  // terminal: redraw bars in place every fifth of a second; else print lines every `interval`.
  ProgressReporter(std::vector<const CameraProgress*> cameras, std::ostream& out, bool terminal,
                   std::chrono::milliseconds interval = std::chrono::seconds(5));
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // Stops the reporter after a last report.
  void stop();

 private:
  void run();
  void report();

  std::vector<const CameraProgress*> cameras_;
  std::ostream& out_;
  bool terminal_;
  std::chrono::milliseconds interval_;
  bool drawn_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_PROGRESS_H
