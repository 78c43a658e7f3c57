/*
 * Checks when check_interrupt consults the installed poll and when it throws Interrupted.
 * count_poll counts its calls in `polls` and answers with `pending`, so a test sets `pending`,
 * spends units through `run`, then compares both the result and the number of polls. SetUp resets
 * these shared globals and the thread's unit count, which makes the next poll fall due after
 * exactly kInterruptStride further units.
 */
#include "common/interrupt.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/error.h"

namespace varnoke {
namespace {

int polls = 0;
bool pending = false;

bool count_poll() {
  ++polls;
  return pending;
}

// Runs `work` units one at a time; true when Interrupted stopped them.
bool run(std::uint64_t units) {
  try {
    for (std::uint64_t i = 0; i < units; ++i) check_interrupt();
  } catch (const Interrupted&) {
    return true;
  }
  return false;
}

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    polls = 0;
    pending = false;
    InterruptScope settle(count_poll);
    check_interrupt(kInterruptStride);  // starts the count of this thread afresh
    // Settling may itself have called count_poll, so the counter is cleared again.
    polls = 0;
  }
};

TEST_F(InterruptTest, WithoutAScopeNothingIsAsked) {
  pending = true;
  EXPECT_FALSE(run(3 * kInterruptStride));
  EXPECT_EQ(polls, 0);
}

TEST_F(InterruptTest, AScopeAsksOncePerStrideAndStopsWhenAnInterruptIsPending) {
  InterruptScope scope(count_poll);
  EXPECT_FALSE(run(3 * kInterruptStride));
  EXPECT_EQ(polls, 3);
  pending = true;
  EXPECT_TRUE(run(kInterruptStride));
  EXPECT_EQ(polls, 4);
}

TEST_F(InterruptTest, LargeWorkAsksAtOnceAndNeverWraps) {
  InterruptScope scope(count_poll);
  pending = true;
  // 2^40 is 0 in its low 32 bits, so a count narrowed to 32 bits would miss this poll.
  EXPECT_THROW(check_interrupt(std::uint64_t{1} << 40), Interrupted);
  EXPECT_EQ(polls, 1);
}

TEST_F(InterruptTest, AShieldHoldsOffTheInterruptUntilItEnds) {
  InterruptScope scope(count_poll);
  pending = true;
  {
    InterruptShield shield;
    EXPECT_FALSE(run(3 * kInterruptStride));
    EXPECT_EQ(polls, 0);
  }
  EXPECT_TRUE(run(kInterruptStride));
}

TEST_F(InterruptTest, ScopesNestAndRestoreTheOuterPoll) {
  {
    InterruptScope outer(count_poll);
    { InterruptScope inner(nullptr); }
    pending = true;
    // Stops only if the end of `inner` put count_poll back in place of its null poll.
    EXPECT_TRUE(run(kInterruptStride));
  }
  EXPECT_FALSE(run(kInterruptStride));
}

TEST_F(InterruptTest, OtherThreadsNeverAsk) {
  InterruptScope scope(count_poll);
  pending = true;
  // Starts true so that the check below fails unless the worker really stored false.
  bool stopped = true;
  std::thread worker([&] { stopped = run(3 * kInterruptStride); });
  worker.join();
  EXPECT_FALSE(stopped);
  EXPECT_EQ(polls, 0);
}

}  // namespace
}  // namespace varnoke
