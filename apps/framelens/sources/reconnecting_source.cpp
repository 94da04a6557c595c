#include "sources/reconnecting_source.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

namespace framelens::app {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class ReconnectingSource final : public FrameSource {
 public:
  ReconnectingSource(std::unique_ptr<FrameSource> source,
                     std::function<std::unique_ptr<FrameSource>()> reopen, ReconnectPolicy policy,
                     const std::atomic<bool>& stop, std::function<void(const std::string&)> notify,
                     std::string name)
      : source_(std::move(source)),
        reopen_(std::move(reopen)),
        policy_(policy),
        stop_(stop),
        notify_(std::move(notify)),
        name_(std::move(name)),
        kind_(source_->kind()),
        fps_(source_->fps()),
        first_opened_(Clock::now()) {}

  bool read(Frame& frame) override {
    while (!source_ || !source_->read(frame)) {
      if (!come_back()) return false;
    }
    frame.index += index_offset_;
    if (frame.timestamp_ms) {
      frame.timestamp_ms = *frame.timestamp_ms + time_offset_ms_;
      last_time_ms_ = *frame.timestamp_ms;
    }
    return true;
  }

  bool skip() override {
    while (!source_ || !source_->skip()) {
      if (!come_back()) return false;
    }
    return true;
  }

  long long next_index() const override {
    return index_offset_ + (source_ ? source_->next_index() : 0);
  }
  SourceKind kind() const override { return kind_; }
  double fps() const override { return fps_; }
  long long frame_count() const override { return -1; }
  ConnectionLog connection_log() const override { return log_; }

 private:
  // After a failed read: the source again, or false when it is lost for good or a stop was
  // requested meanwhile.
  bool come_back() {
    if (ended_ || stop_.load()) return false;
    const Clock::time_point lost_at = Clock::now();
    ++log_.losses;
    if (source_) index_offset_ += source_->next_index();
    // Closed before the next attempt, so that a device is free to be opened again.
    source_.reset();
    const std::string last =
        index_offset_ > 0 ? " after frame " + std::to_string(index_offset_ - 1) : std::string();
    long long attempt = 0;
    if (policy_.max_attempts == 0) {
      notify_(name_ + ": lost" + last + "; not reconnecting (--max-reconnects 0)");
      return give_up(lost_at);
    }
    std::string reason;
    for (;; ++attempt) {
      if (policy_.max_attempts >= 0 && attempt >= policy_.max_attempts) {
        notify_(name_ + ": given up after " + std::to_string(attempt) +
                " failed reconnect attempts (--max-reconnects " +
                std::to_string(policy_.max_attempts) + "); last: " + reason);
        return give_up(lost_at);
      }
      const double wait = reconnect_wait_seconds(policy_, attempt);
      if (attempt == 0) {
        notify_(name_ + ": lost" + last + "; reconnecting in " + describe_seconds(wait));
      } else {
        notify_(name_ + ": reconnect attempt " + std::to_string(attempt) + " failed (" + reason +
                "); next in " + describe_seconds(wait));
      }
      if (!wait_unless_stopped(wait)) {
        log_.lost_seconds += seconds_since(lost_at);
        ended_ = true;
        return false;
      }
      try {
        source_ = reopen_();
      } catch (const std::exception& error) {
        reason = error.what();
        continue;
      }
      if (!source_) {
        reason = "the source could not be opened";
        continue;
      }
      break;
    }
    const double lost_for = seconds_since(lost_at);
    log_.lost_seconds += lost_for;
    // Times of the new connection count from its opening: moved on by the time since the first
    // opening, and never behind a frame already reported.
    time_offset_ms_ = std::max(seconds_since(first_opened_) * 1000.0, last_time_ms_);
    notify_(name_ + ": back after " + describe_seconds(lost_for) + " (" +
            std::to_string(attempt + 1) + (attempt == 0 ? " attempt" : " attempts") +
            "), frames go on from " + std::to_string(index_offset_));
    return true;
  }

  bool give_up(Clock::time_point lost_at) {
    log_.lost_seconds += seconds_since(lost_at);
    log_.gave_up = true;
    ended_ = true;
    return false;
  }

  bool wait_unless_stopped(double seconds) {
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(seconds));
    while (Clock::now() < until) {
      if (stop_.load()) return false;
      std::this_thread::sleep_for(
          std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
    }
    return !stop_.load();
  }

  std::unique_ptr<FrameSource> source_;
  std::function<std::unique_ptr<FrameSource>()> reopen_;
  ReconnectPolicy policy_;
  const std::atomic<bool>& stop_;
  std::function<void(const std::string&)> notify_;
  std::string name_;
  SourceKind kind_;
  double fps_;
  Clock::time_point first_opened_;
  long long index_offset_ = 0;
  double time_offset_ms_ = 0.0;
  double last_time_ms_ = 0.0;
  ConnectionLog log_;
  bool ended_ = false;
};

}  // namespace

double reconnect_wait_seconds(const ReconnectPolicy& policy, long long attempt) {
  const double first = std::min(policy.first_wait_seconds, policy.max_wait_seconds);
  // 2^attempt overflows nothing: past 60 doublings every wait is the cap anyway.
  const double doubled = first * std::pow(2.0, static_cast<double>(std::min(attempt, 60LL)));
  return std::min(doubled, policy.max_wait_seconds);
}

std::string describe_seconds(double seconds) {
  char text[48];
  if (seconds < 60.0) {
    std::snprintf(text, sizeof text, "%.3g s", seconds);
  } else {
    const auto whole = static_cast<long long>(seconds);
    std::snprintf(text, sizeof text, "%lld:%02lld min", whole / 60, whole % 60);
  }
  return text;
}

std::unique_ptr<FrameSource> reconnecting_source(
    std::unique_ptr<FrameSource> source, std::function<std::unique_ptr<FrameSource>()> reopen,
    ReconnectPolicy policy, const std::atomic<bool>& stop,
    std::function<void(const std::string&)> notify, std::string name) {
  if (source == nullptr || !source->is_live()) return source;
  return std::make_unique<ReconnectingSource>(std::move(source), std::move(reopen), policy, stop,
                                              std::move(notify), std::move(name));
}

}  // namespace framelens::app
