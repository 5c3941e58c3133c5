/*
 * Checks that timeout arithmetic stops at a longest value instead of wrapping, and that the soft
 * limit on open files is raised to the hard one. The second test changes a limit of the whole
 * process and puts it back before judging the result.
 */
#include "backend/platform/limits.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace {

using namespace std::chrono_literals;
using platform::kLongestTimeout;

TEST(LimitsTest, TimeOutsSaturateInsteadOfOverflowing) {
  constexpr int64_t kLongestSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(kLongestTimeout).count();
  // Multiplying by 1000 must not come before the range check: 2066035336255469781 seconds would
  // wrap in 64 bits to just 8 ms. Negative seconds become zero.
  const std::pair<int64_t, std::chrono::milliseconds> seconds[] = {
      {-1, 0ms},
      {0, 0ms},
      {1, 1000ms},
      {kLongestSeconds - 1, kLongestTimeout - 1s},
      {2066035336255469781, kLongestTimeout},
      {std::numeric_limits<int64_t>::max(), kLongestTimeout},
  };
  for (const auto& [in, want] : seconds) {
    EXPECT_EQ(platform::TimeoutFromSeconds(in), want) << in;
  }

  struct Sum {
    std::chrono::milliseconds a, b, want;
  };
  // A negative part counts as zero, so -5s plus 1s is 1s and not -4s. Two maximum values would
  // overflow if added before being capped.
  const Sum sums[] = {
      {1s, 2s, 3s},
      {kLongestTimeout, 1h, kLongestTimeout},
      {kLongestTimeout, kLongestTimeout, kLongestTimeout},
      {kLongestTimeout - 1h, 30min, kLongestTimeout - 30min},
      {-5s, 1s, 1s},
      {std::chrono::milliseconds::max(), std::chrono::milliseconds::max(), kLongestTimeout},
  };
  for (const auto& [a, b, want] : sums) {
    EXPECT_EQ(platform::AddTimeouts(a, b), want) << a.count() << " + " << b.count();
  }
}

TEST(LimitsTest, TheOpenFileLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 64) {
    GTEST_SKIP() << "hard limit too low to lower the soft one: " << before.rlim_max;
  }
  // Only the soft limit is lowered; an unprivileged process could not raise a lowered hard limit
  // again.
  rlimit lowered = before;
  lowered.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const uint64_t reported = platform::RaiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  // Put back what the rest of the program had before checking.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(after.rlim_cur, after.rlim_max);
  // An unlimited hard limit is reported as the largest uint64_t.
  const uint64_t want = after.rlim_max == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max()
                                                        : static_cast<uint64_t>(after.rlim_max);
  EXPECT_EQ(reported, want);
  EXPECT_GT(reported, 32u);
}

}  // namespace
