// Live sources that come back: when a stream or device stops giving frames it is opened again,
// waiting longer after each failed attempt, while frame numbers and times go on.
#ifndef FRAMELENS_APP_RECONNECTING_SOURCE_H
#define FRAMELENS_APP_RECONNECTING_SOURCE_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "sources/frame_source.h"

namespace framelens::app {

struct ReconnectPolicy {
  double first_wait_seconds = 1.0;
  double max_wait_seconds = 30.0;
  long long max_attempts = -1;  // failed attempts in a row before giving up; -1: no limit
};

// The wait before attempt number `attempt` (0 for the first after a loss): the first wait,
// doubled for each attempt that failed before, at most max_wait_seconds.
double reconnect_wait_seconds(const ReconnectPolicy& policy, long long attempt);

// "1 s", "0.25 s", "1:05 min": a duration in words for the program's messages.
std::string describe_seconds(double seconds);

// Wraps a live source: when a read or skip fails, it reports the loss through notify, waits
// (in slices, so that a stop request ends the wait at once) and calls reopen, which throws
// when the source cannot be opened, until it gets the source back, the attempts run out, or
// stop is requested; then reading ends. Frame indices go on from the last frame before the
// loss and times from the source's first opening, so nothing is numbered twice. name ("camera
// 2: stream URL") starts each message. Files (which end rather than drop) are returned as
// they are.
std::unique_ptr<FrameSource> reconnecting_source(
    std::unique_ptr<FrameSource> source, std::function<std::unique_ptr<FrameSource>()> reopen,
    ReconnectPolicy policy, const std::atomic<bool>& stop,
    std::function<void(const std::string&)> notify, std::string name);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_RECONNECTING_SOURCE_H
