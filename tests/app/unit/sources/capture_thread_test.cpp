// Capture calls on their own thread: a call that returns in time, one that hangs past the
// timeout, and one that a stop request leaves behind.
#include "sources/capture_thread.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace framelens::app {
namespace {

using namespace std::chrono_literals;

// A call that blocks until released, the way a read from a frozen stream does.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<bool> finished{false};
  void wait() {
    while (!open.load()) std::this_thread::sleep_for(1ms);
    finished = true;
  }
};

TEST(CaptureThreadTest, CallsThatReturnAreDoneOneAfterAnother) {
  const std::atomic<bool> stop{false};
  CaptureThread thread;
  int calls = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(thread.run([&] { ++calls; }, 10s, stop), CaptureThread::Outcome::done);
  }
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(thread.abandoned());
}

TEST(CaptureThreadTest, AHangingCallIsGivenUpOnAndFinishesByItself) {
  const std::atomic<bool> stop{false};
  const auto gate = std::make_shared<Gate>();
  CaptureThread thread;
  EXPECT_EQ(thread.run([gate] { gate->wait(); }, 50ms, stop), CaptureThread::Outcome::timed_out);
  EXPECT_TRUE(thread.abandoned());
  EXPECT_EQ(thread.run([] {}, 10s, stop), CaptureThread::Outcome::stopped);
  EXPECT_FALSE(capture_threads_finished(20ms));  // the hanging call is still there
  gate->open = true;
  EXPECT_TRUE(capture_threads_finished(10s));
  EXPECT_TRUE(gate->finished);
}

TEST(CaptureThreadTest, AStopRequestEndsTheWaitAtOnce) {
  std::atomic<bool> stop{false};
  const auto gate = std::make_shared<Gate>();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  CaptureThread thread;
  // The timeout is far off: only the stop request can end the wait.
  EXPECT_EQ(thread.run([gate] { gate->wait(); }, std::chrono::milliseconds(3600000), stop),
            CaptureThread::Outcome::stopped);
  stopper.join();
  gate->open = true;
  EXPECT_TRUE(capture_threads_finished(10s));
}

}  // namespace
}  // namespace framelens::app
