// How many threads a network's forward is worth.
//
// A pool's threads meet at the end of every step, and that meeting costs some microseconds
// whatever the step does, so a small network's forward stops shortening past some pool size and
// then lengthens (yolo-fastest-1.1-xl's forward alone, here: 4.15-4.26 ms on 8 threads, 5.09 ms
// on 15), while a large network's shortens up to every core. Where the knee lies depends on the
// network and the machine, so each network with short steps measures it: starting at the most
// threads a forward may take, it tries pools a quarter smaller, a few forwards each, while each is
// faster than the best before, and then asks for the fastest size found, searching again after some
// thousand forwards. Pure bookkeeping; the executor times the forwards.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_POOL_SIZE_SEARCH_H
#define FRAMELENS_COMPONENTS_XNNPACK_POOL_SIZE_SEARCH_H

#include <cstddef>
#include <map>

namespace framelens {
namespace nhwc {

class PoolSizeSearch {
 public:
  // Forwards timed on a pool size before it is compared with the best so far: the fastest of
  // them counts, so that one forward slowed by something else does not decide.
  static constexpr std::size_t kForwardsPerSize = 5;

  // Forwards after the search settles before it starts again, so that a size chosen while other
  // programs loaded the machine does not stay for the process's life.
  static constexpr std::size_t kForwardsBeforeSearchingAgain = 4096;
  // A network whose steps take longer than this on the most threads, on average, has steps that
  // each outweigh the pool's meeting many times over: it keeps the most threads, unsearched
  // (milliseconds).
  static constexpr double kLongestSearchedStepMs = 0.1;

  // `limit`: the most threads a forward may take; `steps`: the steps of the network's forward.
  PoolSizeSearch(std::size_t limit, std::size_t steps);

  // The most threads to ask for in the next forward: the size being tried, then the best.
  std::size_t most() const { return settled_ ? best_ : trying_; }
  // A forward ran in full on `threads` threads in `ms` milliseconds. Only forwards on the size
  // being tried move the search: other cameras may leave a forward fewer threads than it asked.
  void note(std::size_t threads, double ms);

  std::size_t limit() const { return limit_; }
  bool settled() const { return settled_; }

  // The next smaller size tried after `threads`: a quarter fewer, at least one fewer.
  static std::size_t smaller(std::size_t threads);

 private:
  struct Timed {
    std::size_t forwards = 0;
    double fastest = 0;
  };
  std::size_t limit_;
  std::size_t steps_;
  std::size_t trying_;
  std::size_t best_ = 0;  // 0: none compared yet
  bool settled_ = false;
  std::size_t since_settled_ = 0;
  std::map<std::size_t, Timed> timed_;
};

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_POOL_SIZE_SEARCH_H
