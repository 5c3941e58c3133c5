/*
 * Clamps time-outs before doing arithmetic on them, and lifts the soft descriptor limit as far as
 * the hard one allows.
 */
#include "backend/platform/limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace platform {

std::chrono::milliseconds TimeoutFromSeconds(int64_t seconds) {
  if (seconds <= 0) return std::chrono::milliseconds(0);
  constexpr int64_t kLongestSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(kLongestTimeout).count();
  // Compared in seconds, before converting: a huge count times 1000 would overflow the
  // milliseconds.
  if (seconds >= kLongestSeconds) return kLongestTimeout;
  return std::chrono::seconds(seconds);
}

std::chrono::milliseconds AddTimeouts(std::chrono::milliseconds a, std::chrono::milliseconds b) {
  // Clamping both first bounds the sum: -5 ms and 20 ms give 20 ms.
  a = std::clamp(a, std::chrono::milliseconds(0), kLongestTimeout);
  b = std::clamp(b, std::chrono::milliseconds(0), kLongestTimeout);
  return std::min(a + b, kLongestTimeout);
}

uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // A refused raise leaves the old limit as the answer.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : limit.rlim_cur;
}

}  // namespace platform
