// cv::parallel_for_ for our own loop bodies. OpenCV's thread pool hands the body to its workers
// through synchronisation that ThreadSanitizer cannot see (OpenCV is not instrumented), so in
// such builds the hand-over and the join are declared to it explicitly; elsewhere this is
// exactly cv::parallel_for_.
#ifndef FRAMELENS_PLATFORM_PARALLEL_H
#define FRAMELENS_PLATFORM_PARALLEL_H

#include <opencv2/core/utility.hpp>

#if defined(__SANITIZE_THREAD__)
#define FRAMELENS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FRAMELENS_TSAN 1
#endif
#endif

#if defined(FRAMELENS_TSAN)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace framelens {

namespace parallel_detail {

#if defined(FRAMELENS_TSAN)
// One process-wide synchronisation address: its address is known to a worker before it reads
// anything of the body, which a per-call token would not be.
inline char hand_over;
inline void release() {
  __tsan_release(&hand_over);
}
inline void acquire() {
  __tsan_acquire(&hand_over);
}
#else
inline void release() {}
inline void acquire() {}
#endif

template <typename Body>
class AnnotatedBody final : public cv::ParallelLoopBody {
 public:
  explicit AnnotatedBody(const Body& body) : body_(body) {}
  void operator()(const cv::Range& range) const override {
    acquire();
    body_(range);
    release();
  }

 private:
  const Body& body_;
};

}  // namespace parallel_detail

template <typename Body>
void parallel_for(const cv::Range& range, const Body& body, double stripes = -1.0) {
  const parallel_detail::AnnotatedBody<Body> annotated(body);
  parallel_detail::release();
  cv::parallel_for_(range, annotated, stripes);
  parallel_detail::acquire();
}

}  // namespace framelens

#endif  // FRAMELENS_PLATFORM_PARALLEL_H
