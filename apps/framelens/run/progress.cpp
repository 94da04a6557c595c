/*
 * Builds one text line per camera from counters that the camera threads update, and draws the
 * lines from a thread of its own until stopped. Periodic reports, the final report and messages
 * all go through out_mutex_, which guards the stream and drawn_; mutex_ guards only the stop flag.
 * On a terminal each drawing moves the cursor back over the previous one, so the number of rows
 * drawn must stay the same. The reporter holds plain pointers to the camera counters, which must
 * outlive it.
 */
#include "run/progress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "client/windows_api.h"

#if !defined(_WIN32)
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace framelens::app {

namespace {

// The parts a line may show; fitting drops them from the least useful on.
struct LineParts {
  int bar_width = 0;  // 0: no bar
  bool rate = true;
  bool time_left = true;
  bool frames_word = true;
};

std::string compose(int camera, long long analysed, long long expected, double seconds,
                    const LineParts& parts) {
  // The rate is the average since the start, not the current speed. It is 0 when no time has
  // passed, which avoids a division by zero and also hides the time left.
  const double fps = seconds > 0.0 ? static_cast<double>(analysed) / seconds : 0.0;
  char rate[32] = "";
  if (parts.rate) std::snprintf(rate, sizeof rate, "  %.1f fps", fps);
  const char* frames = parts.frames_word ? " frames" : "";
  char line[256];
  if (expected <= 0) {
    std::snprintf(line, sizeof line, "camera %d  %lld%s%s", camera, analysed, frames, rate);
    return line;
  }
  // Capped because more frames may be analysed than expected. Beyond the cap the count of dots
  // below would turn negative and become a huge string length.
  const long long shown = std::min(analysed, expected);
  std::string bar;
  if (parts.bar_width > 0) {
    // Rounds down, so the bar is full only when all expected frames are in: 20 of 41 at width 24
    // gives 480 / 41 = 11 marks and 13 dots.
    const int filled = static_cast<int>(shown * parts.bar_width / expected);
    bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
          std::string(static_cast<std::size_t>(parts.bar_width - filled), '.') + "] ";
  }
  char left[32] = "";
  if (parts.time_left && fps > 0.0 && shown < expected) {
    // With 21 frames to go at 9.8 fps this is 2.14, cut to 2 and shown as "0:02". Minutes do not
    // roll over into hours: 3700 seconds show as "61:40".
    const long long remaining = static_cast<long long>(static_cast<double>(expected - shown) / fps);
    std::snprintf(left, sizeof left, "  %lld:%02lld left", remaining / 60, remaining % 60);
  }
  std::snprintf(line, sizeof line, "camera %d %s%lld/%lld%s%s%s", camera, bar.c_str(), shown,
                expected, frames, rate, left);
  return line;
}

}  // namespace

const char* camera_state_name(CameraState state) {
  switch (state) {
    case CameraState::running:
      // Empty on purpose: callers add a state to the line only when the text is not empty.
      return "";
    case CameraState::done:
      return "done";
    case CameraState::interrupted:
      return "interrupted";
    case CameraState::gave_up:
      return "gave up";
    case CameraState::failed:
      return "failed";
  }
  return "";
}

long long expected_frames(long long frame_count, int every, long long max_frames) {
  long long expected = -1;
  // Rounds up, since a last incomplete step still has its first frame: 41 frames with every = 2
  // give 42 / 2 = 21.
  if (frame_count >= 0) expected = (frame_count + every - 1) / std::max(every, 1);
  // With an unknown length the limit alone becomes the expectation, though the source may end
  // before reaching it.
  if (max_frames > 0) expected = expected < 0 ? max_frames : std::min(expected, max_frames);
  return expected;
}

std::string progress_line(int camera, long long analysed, long long expected, double seconds,
                          bool with_bar) {
  LineParts parts;
  parts.bar_width = with_bar ? 24 : 0;
  return compose(camera, analysed, expected, seconds, parts);
}

std::string fitted_progress_line(int camera, long long analysed, long long expected, double seconds,
                                 bool with_bar, const std::string& state, std::size_t columns) {
  const std::string suffix = state.empty() ? "" : "  " + state;
  // A line as long as the terminal is wide would wrap on some terminals: one column stays free.
  const std::size_t room = columns == 0 ? std::string::npos : columns - 1;
  std::vector<LineParts> tries;
  // The order of these layouts is the order in which parts are given up, for the first one that
  // fits is used. Each must therefore need no more room than the one before. A bar costs three
  // characters beyond its width, for the brackets and the space.
  for (const int bar : {24, 16, 10}) {
    if (with_bar) tries.push_back({bar, true, true, true});
  }
  tries.push_back({0, true, true, true});
  tries.push_back({0, true, false, true});
  tries.push_back({0, false, false, true});
  tries.push_back({0, false, false, false});
  std::string line;
  for (const LineParts& parts : tries) {
    line = compose(camera, analysed, expected, seconds, parts) + suffix;
    if (line.size() <= room) return line;
  }
  // Reached only with a width limit, since 0 columns accepts the first layout. The cut is made at
  // the right, so the state is lost before the frame count.
  return columns <= 1 ? std::string() : line.substr(0, room);
}

std::size_t terminal_columns() {
#if defined(_WIN32)
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    // Both edges of the visible window are inclusive, hence the + 1: 0 to 79 is 80 columns.
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  }
#else
  winsize size{};
  // The call can succeed and still report 0 columns, in which case COLUMNS is tried next.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  if (const char* columns = std::getenv("COLUMNS")) {
    // Text that is not a number gives 0 and falls through to "unknown".
    const long value = std::strtol(columns, nullptr, 10);
    if (value > 0) return static_cast<std::size_t>(value);
  }
  return 0;
}

// The thread starts inside the initialiser list, so thread_ must stay the last member declared:
// members are built in that order, and run() uses the mutexes and flags at once. On a terminal the
// given interval is ignored in favour of 200 ms.
ProgressReporter::ProgressReporter(std::vector<const CameraProgress*> cameras, std::ostream& out,
                                   bool terminal, std::chrono::milliseconds interval,
                                   std::function<std::size_t()> columns)
    : cameras_(std::move(cameras)),
      out_(out),
      terminal_(terminal),
      interval_(terminal ? std::chrono::milliseconds(200) : interval),
      columns_(std::move(columns)),
      thread_([this] { run(); }) {}

ProgressReporter::~ProgressReporter() {
  stop();
}

void ProgressReporter::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Makes a second call harmless, so an explicit stop() followed by the destructor gives one
    // final report.
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // mutex_ is already released here, as run() needs it to wake up and leave. Joining before the
  // final drawing keeps a periodic one from landing after it.
  thread_.join();
  // A last drawing of the lines, with the state each camera ended in.
  report(true);
}

void ProgressReporter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A timeout with the flag unset returns false and draws; a set flag ends the loop. The first
  // report thus comes one interval after the start.
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    // Released while drawing, so stop() never waits for output just to set its flag, and the two
    // mutexes are never held together.
    lock.unlock();
    report(false);
    lock.lock();
  }
}

// The caller must hold out_mutex_, because drawn_ is read here.
std::string ProgressReporter::lines(bool final) {
  const auto now = std::chrono::steady_clock::now();
  const std::size_t columns = terminal_ && columns_ ? columns_() : 0;
  std::string text;
  for (const CameraProgress* camera : cameras_) {
    const double seconds = std::chrono::duration<double>(now - camera->started).count();
    const bool finished = camera->finished.load();
    // A camera that ended without saying how is done.
    std::string state = finished ? camera_state_name(camera->state.load()) : "";
    if (finished && state.empty()) state = "done";
    if (terminal_) {
      // Each camera gets a row in each drawing, finished or not, because the cursor is later moved
      // up by the number of cameras. The row is erased first so that a shorter line leaves no old
      // tail.
      text += "\x1b[2K" +
              fitted_progress_line(camera->camera, camera->analysed.load(), camera->expected,
                                   seconds, true, state, columns) +
              "\n";
    } else if (final || !finished || !drawn_) {
      // In plain output a finished camera falls silent until the final report, except in the first
      // report, which shows every camera. The state appears only in the final one.
      text += "framelens: " +
              fitted_progress_line(camera->camera, camera->analysed.load(), camera->expected,
                                   seconds, false, final ? state : "", 0) +
              "\n";
    }
  }
  return text;
}

void ProgressReporter::report(bool final) {
  std::lock_guard<std::mutex> guard(out_mutex_);
  std::string text;
  // Back to the first of the lines drawn last time.
  if (terminal_ && drawn_) text += "\x1b[" + std::to_string(cameras_.size()) + "F";
  text += lines(final);
  // Set after lines(), which needs the old value to recognise the first report.
  drawn_ = true;
  out_ << text << std::flush;
}

// Holding out_mutex_ keeps a report from slipping in between the cursor movement and the redrawn
// rows. The redraw leaves the cursor just below the progress rows, where the next report expects
// it. In plain output only the message is written.
void ProgressReporter::print(const std::string& line) {
  std::lock_guard<std::mutex> guard(out_mutex_);
  std::string text;
  if (terminal_ && drawn_) {
    // Over the progress lines, clearing them, then the lines again below the message.
    text += "\x1b[" + std::to_string(cameras_.size()) + "F\x1b[J" + line + "\n" + lines(false);
  } else {
    text = line + "\n";
  }
  out_ << text << std::flush;
}

}  // namespace framelens::app
