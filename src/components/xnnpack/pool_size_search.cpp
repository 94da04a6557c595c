/*
 * Walks down from the thread limit one timed forward at a time, and settles when a smaller pool's
 * fastest time fails to beat the best.
 */
#include "components/xnnpack/pool_size_search.h"

namespace framelens {
namespace nhwc {

PoolSizeSearch::PoolSizeSearch(std::size_t limit, std::size_t steps)
    : limit_(limit == 0 ? 1 : limit),
      steps_(steps == 0 ? 1 : steps),
      trying_(limit_),
      settled_(limit_ == 1) {
  if (settled_) best_ = limit_;
}

std::size_t PoolSizeSearch::smaller(std::size_t threads) {
  if (threads <= 1) return 1;
  // Rounds down, so 16 leads to 12, 9, 6, 4, 3, 2, 1.
  const std::size_t quarter_fewer = threads * 3 / 4;
  return quarter_fewer < threads - 1 ? quarter_fewer : threads - 1;
}

void PoolSizeSearch::note(std::size_t threads, double ms) {
  // Starting over drops all timings, this forward's included, so old times cannot decide the new
  // search.
  if (settled_ && limit_ > 1 && ++since_settled_ >= kForwardsBeforeSearchingAgain) {
    *this = PoolSizeSearch(limit_, steps_);
    return;
  }
  Timed& t = timed_[threads];
  if (t.forwards == 0 || ms < t.fastest) t.fastest = ms;
  ++t.forwards;
  // Times noted for other sizes still count once the search reaches them.
  if (settled_ || threads != trying_ || t.forwards < kForwardsPerSize) return;
  if (best_ != 0 && timed_[best_].fastest <= t.fastest) {
    settled_ = true;  // fewer threads were no faster: the best stays
    return;
  }
  best_ = trying_;
  // With 20 steps, the limit is kept when its fastest forward exceeds 2 ms.
  const bool long_steps =
      trying_ == limit_ && t.fastest > kLongestSearchedStepMs * static_cast<double>(steps_);
  if (trying_ == 1 || long_steps) {
    settled_ = true;
    return;
  }
  trying_ = smaller(trying_);
}

}  // namespace nhwc
}  // namespace framelens
