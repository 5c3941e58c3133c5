/*
 * Checks that lowering priority affects the calling thread alone and takes effect once, even when
 * repeated or inherited by a child thread.
 */
#include "backend/platform/thread_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace {

// On Linux the nice value belongs to a thread, so the thread id is passed instead of the process
// id.
int OwnNice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

TEST(ThreadPriorityTest, LowersOnlyTheCallingThreadAndNeverTwice) {
  const int process = OwnNice();
  // Nice values stop at 19, so a higher sum could never be observed.
  if (process + platform::kBackgroundNice > 19) GTEST_SKIP() << "already at the lowest priority";
  int lowered = 0;
  int again = 0;
  int child = 0;
  std::thread background([&] {
    platform::LowerThisThreadPriority();
    lowered = OwnNice();
    platform::LowerThisThreadPriority();
    again = OwnNice();
    // A new thread inherits its creator's nice value.
    std::thread([&] {
      platform::LowerThisThreadPriority();
      child = OwnNice();
    }).join();
  });
  background.join();
  EXPECT_EQ(lowered, process + platform::kBackgroundNice);
  EXPECT_EQ(again, lowered) << "a second call must not lower it further";
  EXPECT_EQ(child, lowered) << "a thread started low is not lowered twice";
  EXPECT_EQ(OwnNice(), process) << "the calling thread only";
}

}  // namespace
