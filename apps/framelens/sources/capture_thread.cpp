#include "sources/capture_thread.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace framelens::app {

namespace {

using Clock = std::chrono::steady_clock;

// How many capture threads are alive, so that the end of the program can tell whether one is
// still inside a call.
struct LiveThreads {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

LiveThreads& live_threads() {
  // Never destroyed: a thread left to its call may end after static destructors ran.
  static LiveThreads* threads = new LiveThreads;
  return *threads;
}

constexpr auto kStopCheck = std::chrono::milliseconds(20);

}  // namespace

struct CaptureThread::State {
  std::mutex mutex;
  std::condition_variable wake;  // a call, or the end, for the thread
  std::condition_variable done;  // the call returned, for the caller
  std::function<void()> call;
  bool call_done = false;
  bool quit = false;
};

CaptureThread::CaptureThread() : state_(std::make_shared<State>()) {
  LiveThreads& threads = live_threads();
  {
    const std::lock_guard<std::mutex> lock(threads.mutex);
    ++threads.count;
  }
  std::thread([state = state_] {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
      state->wake.wait(lock, [&] { return state->quit || state->call; });
      if (!state->call) break;
      std::function<void()> call = std::move(state->call);
      state->call = nullptr;
      lock.unlock();
      call();
      call = nullptr;  // what the call held goes here, on this thread
      lock.lock();
      state->call_done = true;
      state->done.notify_all();
      if (state->quit) break;
    }
    lock.unlock();
    LiveThreads& live = live_threads();
    const std::lock_guard<std::mutex> count_lock(live.mutex);
    --live.count;
    live.changed.notify_all();
  }).detach();
}

CaptureThread::~CaptureThread() {
  if (!state_) return;
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->quit = true;
  state_->wake.notify_all();
}

CaptureThread::Outcome CaptureThread::run(std::function<void()> call,
                                          std::chrono::milliseconds timeout,
                                          const std::atomic<bool>& stop) {
  if (!state_) return Outcome::stopped;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->call = std::move(call);
  state_->call_done = false;
  state_->wake.notify_all();
  const Clock::time_point deadline = Clock::now() + timeout;
  Outcome outcome = Outcome::done;
  while (!state_->call_done) {
    if (stop.load()) {
      outcome = Outcome::stopped;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      outcome = Outcome::timed_out;
      break;
    }
    state_->done.wait_until(lock, std::min(deadline, now + kStopCheck));
  }
  if (outcome == Outcome::done) return outcome;
  // Given up on: the thread ends after the call, and this object no longer uses it.
  state_->quit = true;
  lock.unlock();
  state_.reset();
  return outcome;
}

bool capture_threads_finished(std::chrono::milliseconds limit) {
  LiveThreads& threads = live_threads();
  std::unique_lock<std::mutex> lock(threads.mutex);
  return threads.changed.wait_for(lock, limit, [&] { return threads.count == 0; });
}

}  // namespace framelens::app
