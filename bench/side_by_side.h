// What the benches that run the engines side by side share: the engine a network is loaded on,
// the threads both engines may use, the machine's load average to print beside each figure,
// the time of one call and the median of a round's times, and the process's resident memory.
#ifndef FRAMELENS_BENCH_SIDE_BY_SIDE_H
#define FRAMELENS_BENCH_SIDE_BY_SIDE_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "components/xnnpack/thread_policy.h"

namespace framelens::bench {

// The OpenCV engine forced, or the library's own choice, for the networks loaded next (Windows
// has no setenv; an empty value removes the variable there).
inline void set_engine(bool opencv) {
#ifdef _WIN32
  _putenv_s("FRAMELENS_ENGINE", opencv ? "opencv" : "");
#else
  if (opencv) {
    setenv("FRAMELENS_ENGINE", "opencv", 1);
  } else {
    unsetenv("FRAMELENS_ENGINE");
  }
#endif
}

// cv::dnn's threads and the XNNPACK engine's at once, so that both engines get the same.
inline void use_threads(int threads) {
  cv::setNumThreads(threads);
  nhwc::set_engine_thread_limit(static_cast<std::size_t>(std::max(threads, 0)));
}

// The 1, 5 and 15 minute load averages as `uptime` gives them, or "unknown" where the system
// does not say.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "unknown";
  return one + " " + five + " " + fifteen;
}

template <typename Fn>
double milliseconds(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  std::forward<Fn>(fn)();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// This process's resident memory in KiB, or 0 where the system does not say.
inline long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace framelens::bench

#endif  // FRAMELENS_BENCH_SIDE_BY_SIDE_H
