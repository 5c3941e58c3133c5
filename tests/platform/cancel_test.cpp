#include "backend/platform/cancel.h"

#include <gtest/gtest.h>

namespace {

// A subscriber hears the cancellation once, at once if it came first, and
// never after it let go.
TEST(CancelTokenTest, SubscribersAreWokenWhileSubscribed) {
  platform::CancelToken token;
  int early = 0;
  int dropped = 0;
  {
    auto gone = token.OnCancel([&] { ++dropped; });
  }
  auto subscribed = token.OnCancel([&] { ++early; });
  const platform::CancelToken copy = token;
  EXPECT_EQ(early, 0);
  copy.Cancel();
  EXPECT_TRUE(token.Cancelled());
  EXPECT_EQ(early, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto after = token.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  // Waiting on a fired token returns at once.
  EXPECT_TRUE(token.WaitFor(std::chrono::hours(1)));
}

}  // namespace
