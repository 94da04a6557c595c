// Blocking capture calls (opening a stream, reading a frame) run on a thread of their own, so
// that a camera can stop waiting for one that hangs: when the stall timeout passes (the stream
// is then lost) or, at once, when a stop is requested (Ctrl-C). A call given up on finishes by
// itself on its thread, bounded by FFmpeg's own timeouts, and frees what it holds there.
#ifndef FRAMELENS_APP_CAPTURE_THREAD_H
#define FRAMELENS_APP_CAPTURE_THREAD_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace framelens::app {

class CaptureThread {
 public:
  enum class Outcome { done, timed_out, stopped };

  CaptureThread();
  // Leaves a call still under way to finish on its own.
  ~CaptureThread();
  CaptureThread(const CaptureThread&) = delete;
  CaptureThread& operator=(const CaptureThread&) = delete;

  // Runs call on the thread and waits for it, for at most timeout, looking at stop every few
  // milliseconds. After timed_out or stopped the thread is left to the call: this object
  // takes no further call (every later run returns stopped), and whatever call holds must be
  // shared with it, not owned by the caller.
  Outcome run(std::function<void()> call, std::chrono::milliseconds timeout,
              const std::atomic<bool>& stop);

  bool abandoned() const { return state_ == nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Waits up to `limit` for calls given up on to end; false when some are still running (the
// process must then end without running destructors under them: std::_Exit).
bool capture_threads_finished(std::chrono::milliseconds limit);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_CAPTURE_THREAD_H
