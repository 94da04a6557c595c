// Host loops over a range of items split across a pool's threads in chunks of a fixed size.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_PARALLEL_CHUNKS_H
#define FRAMELENS_COMPONENTS_XNNPACK_PARALLEL_CHUNKS_H

#include <algorithm>
#include <cstddef>

#include <pthreadpool.h>

namespace framelens {
namespace nhwc {

// The number of chunks of at most `chunk` items (at least 1) that cover `count` items.
inline std::size_t chunk_count(std::size_t count, std::size_t chunk) {
  chunk = std::max<std::size_t>(1, chunk);
  return (count + chunk - 1) / chunk;
}

// fn(begin, end) over [0, count) in chunks of `chunk` items, on the pool's threads (nullptr:
// the calling thread). The chunks do not depend on the pool's size, so neither do the results;
// a range within one chunk runs on the calling thread without waking the pool, so `chunk` is the
// least work worth a hand-over.
template <typename Fn>
void parallel_chunks(pthreadpool_t pool, std::size_t count, std::size_t chunk, Fn&& fn) {
  chunk = std::max<std::size_t>(1, chunk);
  const std::size_t chunks = chunk_count(count, chunk);
  if (chunks <= 1) {
    if (count > 0) fn(std::size_t{0}, count);
    return;
  }
  struct Context {
    Fn* fn;
    std::size_t count;
    std::size_t chunk;
  } context{&fn, count, chunk};
  pthreadpool_parallelize_1d(
      pool,
      [](void* c, std::size_t i) {
        const Context& ctx = *static_cast<const Context*>(c);
        const std::size_t begin = i * ctx.chunk;
        (*ctx.fn)(begin, std::min(ctx.count, begin + ctx.chunk));
      },
      &context, chunks, 0);
}

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_PARALLEL_CHUNKS_H
