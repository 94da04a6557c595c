// The rules by which overlapping forwards and detector calls share the cores (thread_policy.h).
#include "components/xnnpack/thread_policy.h"

#include <gtest/gtest.h>

namespace framelens {
namespace nhwc {
namespace {

CoresInUse in_use(std::size_t held, std::size_t pooled, std::size_t forwards, std::size_t calls) {
  CoresInUse u;
  u.cores = 15;
  u.held = held;
  u.pooled = pooled;
  u.forwards = forwards;
  u.calls = calls;
  return u;
}

TEST(CoresInUseTest, CallsBetweenForwardsKeepTheirCores) {
  struct Case {
    const char* what;
    CoresInUse u;
    std::size_t outside, free, overlapping;
  };
  const Case cases[] = {
      {"alone, no detector call (a bare network)", in_use(0, 0, 1, 0), 0, 15, 1},
      {"one camera's own forward", in_use(0, 0, 1, 1), 0, 15, 1},
      {"the other camera letterboxes", in_use(0, 0, 1, 2), 1, 14, 2},
      {"the other camera's forward holds 8", in_use(8, 1, 2, 2), 0, 7, 2},
      {"four cameras: two forwards of 4, one decoding", in_use(8, 2, 3, 4), 1, 6, 4},
      {"the cores all held", in_use(15, 4, 5, 7), 2, 0, 7},
      {"calls between forwards alone fill the cores", in_use(0, 0, 1, 20), 19, 0, 20},
      {"more forwards than calls (bare networks beside)", in_use(4, 1, 3, 1), 0, 11, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.u.calls_outside(), c.outside) << c.what;
    EXPECT_EQ(c.u.free(), c.free) << c.what;
    EXPECT_EQ(c.u.overlapping(), c.overlapping) << c.what;
  }
}

TEST(CoresInUseTest, AForwardBesidePoolsStartsOnlyOnAFreeCore) {
  struct Case {
    const char* what;
    CoresInUse u;
    bool may_start;
  };
  const Case cases[] = {
      {"nothing runs", in_use(0, 0, 1, 1), true},
      {"a pool leaves cores free", in_use(8, 1, 2, 2), true},
      {"a pool holds every core", in_use(15, 1, 2, 2), false},
      {"pools and a decoding camera fill the cores", in_use(14, 2, 3, 4), false},
      {"pools and a decoding camera leave one", in_use(13, 2, 3, 4), true},
      // Forwards on their calling threads alone share the cores as the system does.
      {"no pool, every core held", in_use(20, 0, 21, 30), true},
      {"no pool, cameras between forwards fill the cores", in_use(0, 0, 1, 20), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.u.may_start(), c.may_start) << c.what;
}

TEST(CoresInUseTest, ACameraLetterboxingLeavesTheForwardsItsShare) {
  // Two cameras: the first forward starts while the other letterboxes, and takes its half of the
  // cores (rounded up), not the fourteen left; the second takes the rest.
  const CoresInUse first = in_use(0, 0, 1, 2);
  EXPECT_EQ(threads_for_call(15, first.overlapping(), first.free()), 8u);
  const CoresInUse second = in_use(8, 1, 2, 2);
  EXPECT_EQ(threads_for_call(15, second.overlapping(), second.free()), 7u);
  // Four cameras, two forwards of 4 running and a third decoding: the fourth forward takes 4 of
  // the 6 cores left, the decoding camera keeps one.
  const CoresInUse fourth = in_use(8, 2, 3, 4);
  EXPECT_EQ(threads_for_call(15, fourth.overlapping(), fourth.free()), 4u);
  // Seven cameras, the cores held by pools but one, two cameras decoding: a forward waits.
  EXPECT_FALSE(in_use(14, 4, 5, 7).may_start());
}

TEST(CallInProgressTest, CountsTheCallsAlive) {
  const std::size_t before = CallInProgress::now();
  {
    const CallInProgress a;
    EXPECT_EQ(CallInProgress::now(), before + 1);
    {
      const CallInProgress b;
      EXPECT_EQ(CallInProgress::now(), before + 2);
    }
    EXPECT_EQ(CallInProgress::now(), before + 1);
  }
  EXPECT_EQ(CallInProgress::now(), before);
}

#ifdef FRAMELENS_HAVE_XNNPACK
TEST(EngineThreadCapTest, LateForwardsHalveTheCapAndANewLimitClearsIt) {
  set_engine_thread_limit(8);
  EXPECT_EQ(engine_thread_cap(), 8u);
  note_forward(8, true);
  EXPECT_EQ(engine_thread_cap(), 4u);
  for (int i = 1; i < 32; ++i) note_forward(4, false);
  EXPECT_EQ(engine_thread_cap(), 4u);
  note_forward(4, false);
  EXPECT_EQ(engine_thread_cap(), 8u) << "32 forwards in time at the cap double it";
  note_forward(8, true);
  EXPECT_EQ(engine_thread_cap(), 4u);
  for (int i = 0; i < 32; ++i) note_forward(4, false);
  EXPECT_EQ(engine_thread_cap(), 4u) << "late at a cap that had grown: 64 needed now";
  // A benchmark's next figure at another count starts without the cap the last one left.
  set_engine_thread_limit(6);
  EXPECT_EQ(engine_thread_cap(), 6u);
  set_engine_thread_limit(0);
}
#endif

}  // namespace
}  // namespace nhwc
}  // namespace framelens
