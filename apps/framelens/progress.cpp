/*
 * Turns the counters that camera threads update into lines of text, written to one stream from a
 * background thread. The constructor starts that thread, run() wakes once per interval to call
 * report(), and report() builds the cameras' lines with progress_line(). stop() ends the wait
 * early, joins the thread and, on a terminal, draws once more; the destructor calls stop() too.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>

namespace framelens::app {

long long expected_frames(long long frame_count, int every, long long max_frames) {
  long long expected = -1;
  // Rounds up, since frame 0 counts: 41 frames with every 2 give (41 + 1) / 2 = 21.
  if (frame_count >= 0) expected = (frame_count + every - 1) / std::max(every, 1);
  // An unknown length takes the limit itself: -1 with max_frames 10 gives 10.
  if (max_frames > 0) expected = expected < 0 ? max_frames : std::min(expected, max_frames);
  return expected;
}

std::string progress_line(int camera, long long analysed, long long expected, double seconds,
                          bool with_bar) {
  const double fps = seconds > 0.0 ? static_cast<double>(analysed) / seconds : 0.0;
  char line[160];
  if (expected <= 0) {
    std::snprintf(line, sizeof line, "camera %d  %lld frames  %.1f fps", camera, analysed, fps);
    return line;
  }
  const long long shown = std::min(analysed, expected);
  std::string bar;
  if (with_bar) {
    constexpr int kWidth = 24;
    // Multiplied before the integer division: 20 of 41 gives 480 / 41 = 11 marks. The clamp on
    // shown keeps this within 24, so the number of dots cannot go below zero.
    const int filled = static_cast<int>(shown * kWidth / expected);
    bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
          std::string(static_cast<std::size_t>(kWidth - filled), '.') + "] ";
  }
  char left[32] = "";
  if (fps > 0.0 && shown < expected) {
    const long long remaining = static_cast<long long>(static_cast<double>(expected - shown) / fps);
    std::snprintf(left, sizeof left, "  %lld:%02lld left", remaining / 60, remaining % 60);
  }
  std::snprintf(line, sizeof line, "camera %d %s%lld/%lld frames  %.1f fps%s", camera, bar.c_str(),
                shown, expected, fps, left);
  return line;
}

ProgressReporter::ProgressReporter(std::vector<const CameraProgress*> cameras, std::ostream& out,
                                   bool terminal, std::chrono::milliseconds interval)
    : cameras_(std::move(cameras)),
      out_(out),
      terminal_(terminal),
      interval_(terminal ? std::chrono::milliseconds(200) : interval),
      thread_([this] { run(); }) {}

ProgressReporter::~ProgressReporter() {
  stop();
}

void ProgressReporter::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A second call, such as the destructor's after an explicit stop(), must not join again.
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without holding the mutex, which run() needs to leave its wait.
  thread_.join();
  // A last drawing of the bars; plain lines end here, as the summary follows.
  if (terminal_) report();
}

void ProgressReporter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    // Unlocked while writing, so a slow stream does not hold up stop() at the mutex.
    lock.unlock();
    report();
    lock.lock();
  }
}

void ProgressReporter::report() {
  const auto now = std::chrono::steady_clock::now();
  std::string text;
  if (terminal_ && drawn_) {
    // Back to the first of the lines drawn last time.
    text += "\x1b[" + std::to_string(cameras_.size()) + "F";
  }
  for (const CameraProgress* camera : cameras_) {
    const double seconds = std::chrono::duration<double>(now - camera->started).count();
    const std::string line = progress_line(camera->camera, camera->analysed.load(),
                                           camera->expected, seconds, terminal_);
    if (terminal_) {
      text += "\x1b[2K" + line + (camera->finished.load() ? "  done" : "") + "\n";
    } else if (!camera->finished.load() || !drawn_) {
      text += "framelens: " + line + "\n";
    }
  }
  drawn_ = true;
  out_ << text << std::flush;
}

}  // namespace framelens::app
