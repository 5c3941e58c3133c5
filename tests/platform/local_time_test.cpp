// Local wall-clock text in the patterns the workbench writes.
#include "backend/platform/local_time.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace {

TEST(LocalTimeTest, EachPatternInThePinnedZone) {
  constexpr std::time_t kAt = 1741064767;  // 2025-03-04 05:06:07 UTC
  struct Case {
    const char* zone;
    platform::LocalTimeFormat format;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", platform::LocalTimeFormat::kLogLine, "2025/03/04 05:06:07"},
      {"UTC0", platform::LocalTimeFormat::kPlain, "2025-03-04 05:06:07"},
      {"UTC0", platform::LocalTimeFormat::kFileStamp, "20250304_050607"},
      {"UTC0", platform::LocalTimeFormat::kBackupStamp, "20250304-050607"},
      // Eight hours east of UTC, and a zone behind it that crosses midnight.
      {"XST-8", platform::LocalTimeFormat::kPlain, "2025-03-04 13:06:07"},
      {"YST7", platform::LocalTimeFormat::kFileStamp, "20250303_220607"},
  };
  for (const auto& c : cases) {
    testing_support::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(platform::FormatLocalTime(kAt, c.format), c.want) << c.zone;
  }
}

}  // namespace
