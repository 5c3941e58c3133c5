#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

// The longest wait the system represents, about a century. Longer user
// time-outs wait this long: a deadline computed from it still fits the
// clocks, and a sum of two of them fits a duration.
inline constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24 * 36525);

// The user's time-out in seconds as a duration, saturating at
// kLongestTimeout; zero when not positive.
std::chrono::milliseconds TimeoutFromSeconds(int64_t seconds);

// a + b for two time-outs, saturating at kLongestTimeout.
std::chrono::milliseconds AddTimeouts(std::chrono::milliseconds a, std::chrono::milliseconds b);

// Raises the soft limit on open descriptors to the hard one; the soft limit
// in force afterwards.
uint64_t RaiseOpenFileLimit();

}  // namespace platform
