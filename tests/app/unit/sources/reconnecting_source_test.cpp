// Live sources that drop: the waits between attempts, numbering across losses, giving up, and
// a stop request ending the wait.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/setup_error.h"
#include "sources/reconnecting_source.h"

namespace framelens::app {
namespace {

TEST(ReconnectWait, DoublesFromTheFirstWaitUpToTheLimit) {
  struct Case {
    double first, max;
    long long attempt;
    double wait;
  };
  const Case cases[] = {
      {1.0, 30.0, 0, 1.0},  {1.0, 30.0, 1, 2.0},    {1.0, 30.0, 4, 16.0},
      {1.0, 30.0, 5, 30.0}, {1.0, 30.0, 500, 30.0},  // capped, never overflowing
      {1.0, 0.25, 0, 0.25}, {1.0, 0.25, 3, 0.25},    // a limit below the first wait
      {0.5, 4.0, 2, 2.0},
  };
  for (const Case& c : cases) {
    ReconnectPolicy policy;
    policy.first_wait_seconds = c.first;
    policy.max_wait_seconds = c.max;
    EXPECT_DOUBLE_EQ(reconnect_wait_seconds(policy, c.attempt), c.wait)
        << c.first << " " << c.max << " " << c.attempt;
  }
}

TEST(ReconnectWait, DescribesDurations) {
  EXPECT_EQ(describe_seconds(1.0), "1 s");
  EXPECT_EQ(describe_seconds(0.25), "0.25 s");
  EXPECT_EQ(describe_seconds(12.345), "12.3 s");
  EXPECT_EQ(describe_seconds(65.0), "1:05 min");
}

// A stream giving `frames` frames, then failing, with times since its opening.
class ScriptedStream final : public FrameSource {
 public:
  explicit ScriptedStream(long long frames) : frames_(frames) {}
  bool read(Frame& frame) override {
    if (next_ >= frames_) return false;
    frame.image = cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(0));
    frame.index = next_;
    frame.timestamp_ms = 10.0 * static_cast<double>(next_);
    ++next_;
    return true;
  }
  bool skip() override { return next_ < frames_ && ++next_ > 0; }
  long long next_index() const override { return next_; }
  SourceKind kind() const override { return SourceKind::stream; }
  long long frame_count() const override { return -1; }

 private:
  long long frames_;
  long long next_ = 0;
};

// What each reopen gives: a stream of that many frames, or -1 for a failed attempt.
struct Reopens {
  std::deque<long long> script;
  int calls = 0;
  std::unique_ptr<FrameSource> operator()() {
    ++calls;
    if (script.empty() || script.front() < 0) {
      if (!script.empty()) script.pop_front();
      throw SetupError("cannot open stream test://cam");
    }
    const long long frames = script.front();
    script.pop_front();
    return std::make_unique<ScriptedStream>(frames);
  }
};

ReconnectPolicy quick(long long max_attempts) {
  ReconnectPolicy policy;
  policy.first_wait_seconds = 0.001;
  policy.max_wait_seconds = 0.004;
  policy.max_attempts = max_attempts;
  return policy;
}

struct StreamRun {
  std::vector<long long> indices;
  std::vector<double> times;
  std::vector<std::string> messages;
  ConnectionLog log;
  int reopens = 0;
};

StreamRun read_all(long long first_frames, std::deque<long long> script, long long max_attempts,
                   int skip_every = 0) {
  static const std::atomic<bool> never{false};
  auto reopens = std::make_shared<Reopens>();
  reopens->script = std::move(script);
  StreamRun run;
  auto source = reconnecting_source(
      std::make_unique<ScriptedStream>(first_frames), [reopens] { return (*reopens)(); },
      quick(max_attempts), never, [&run](const std::string& text) { run.messages.push_back(text); },
      "camera 2: stream test://cam");
  Frame frame;
  for (int n = 1;; ++n) {
    if (skip_every > 0 && n % skip_every == 0) {
      if (!source->skip()) break;
      continue;
    }
    if (!source->read(frame)) break;
    run.indices.push_back(frame.index);
    run.times.push_back(*frame.timestamp_ms);
  }
  run.log = source->connection_log();
  run.reopens = reopens->calls;
  return run;
}

TEST(ReconnectingSource, NumbersGoOnAcrossLossesAndFailedAttempts) {
  // 3 frames, lost; one failed attempt, back with 2; lost, back with 2; lost for good after 2
  // failed attempts.
  const StreamRun run = read_all(3, {-1, 2, 2, -1, -1}, 2);
  EXPECT_EQ(run.indices, (std::vector<long long>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(run.log.losses, 3);
  EXPECT_TRUE(run.log.gave_up);
  EXPECT_GT(run.log.lost_seconds, 0.0);
  EXPECT_EQ(run.reopens, 5);
  // Times go on from the first opening: never backwards.
  for (std::size_t i = 1; i < run.times.size(); ++i) EXPECT_GE(run.times[i], run.times[i - 1]);
  ASSERT_GE(run.messages.size(), 5u);
  EXPECT_EQ(run.messages[0],
            "camera 2: stream test://cam: lost after frame 2; reconnecting in 0.001 s");
  EXPECT_NE(run.messages[1].find("reconnect attempt 1 failed (cannot open stream test://cam)"),
            std::string::npos)
      << run.messages[1];
  EXPECT_NE(run.messages[2].find(": back after "), std::string::npos) << run.messages[2];
  EXPECT_NE(run.messages[2].find("(2 attempts), frames go on from 3"), std::string::npos);
  EXPECT_NE(run.messages.back().find("given up after 2 failed reconnect attempts"),
            std::string::npos)
      << run.messages.back();
}

TEST(ReconnectingSource, SkippedFramesCountInTheNumbering) {
  // Every third step skips; the skipped index is not read, and a loss during a skip is
  // recovered too.
  const StreamRun run = read_all(4, {4}, 0 + 1, 3);
  EXPECT_EQ(run.indices, (std::vector<long long>{0, 1, 3, 4, 6, 7}));
  EXPECT_EQ(run.log.losses, 2);
}

TEST(ReconnectingSource, AttemptLimitTable) {
  struct Case {
    long long max_attempts;
    std::deque<long long> script;
    int reopens;
    bool gave_up;
    std::size_t frames;
  };
  const Case cases[] = {
      {0, {5}, 0, true, 2},                      // no reconnecting at all
      {1, {-1, 5}, 1, true, 2},                  // one failed attempt is all it gets
      {3, {-1, -1, 5, -1, -1, -1}, 6, true, 7},  // failures in a row count, not in total
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_attempts);
    const StreamRun run = read_all(2, c.script, c.max_attempts);
    EXPECT_EQ(run.reopens, c.reopens);
    EXPECT_EQ(run.log.gave_up, c.gave_up);
    EXPECT_EQ(run.indices.size(), c.frames);
  }
}

TEST(ReconnectingSource, AStopRequestEndsTheWaitAtOnce) {
  std::atomic<bool> stop{false};
  ReconnectPolicy policy;
  policy.first_wait_seconds = 30.0;  // far longer than the test may take
  policy.max_wait_seconds = 30.0;
  auto source = reconnecting_source(
      std::make_unique<ScriptedStream>(1),
      []() -> std::unique_ptr<FrameSource> { throw SetupError("down"); }, policy, stop,
      [&stop](const std::string&) { stop = true; }, "camera 1");
  Frame frame;
  ASSERT_TRUE(source->read(frame));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(source->read(frame));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(source->connection_log().losses, 1);
  EXPECT_FALSE(source->connection_log().gave_up);  // stopped, not given up
}

TEST(ReconnectingSource, FilesAreNotWrapped) {
  static const std::atomic<bool> never{false};
  class File final : public FrameSource {
   public:
    bool read(Frame&) override { return false; }
    bool skip() override { return false; }
    long long next_index() const override { return 0; }
    SourceKind kind() const override { return SourceKind::video_file; }
    long long frame_count() const override { return 0; }
  };
  auto file = std::make_unique<File>();
  const FrameSource* original = file.get();
  int reopens = 0;
  auto source = reconnecting_source(
      std::move(file),
      [&reopens] {
        ++reopens;
        return std::unique_ptr<FrameSource>();
      },
      quick(-1), never, [](const std::string&) {}, "camera 1");
  EXPECT_EQ(source.get(), original);  // a file that ends is not a loss
  Frame frame;
  EXPECT_FALSE(source->read(frame));
  EXPECT_EQ(reopens, 0);
  EXPECT_EQ(source->connection_log().losses, 0);
}

}  // namespace
}  // namespace framelens::app
