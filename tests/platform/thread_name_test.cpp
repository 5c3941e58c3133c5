/*
 * Checks that naming a thread touches only the caller and that an overlong name is shortened. Each
 * case runs in a thread of its own, which names itself and reads the name back.
 */
#include "backend/platform/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace {

std::string OwnName() {
  // Linux allows 15 characters plus the terminating zero, so 16 bytes always suffice.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadNameTest, NamesTheCallingThreadCuttingLongNames) {
  const std::string before = OwnName();
  struct Case {
    std::string given;
    std::string shown;
  };
  const Case cases[] = {
      {"task", "task"},
      {"exactly-15-char", "exactly-15-char"},
      // The system refuses 16 bytes and more; the name is cut instead.
      {"http-work-and-more", "http-work-and-m"},
  };
  for (const Case& c : cases) {
    std::string shown;
    std::thread([&] {
      platform::NameThisThread(c.given);
      shown = OwnName();
    }).join();
    EXPECT_EQ(shown, c.shown) << c.given;
  }
  EXPECT_EQ(OwnName(), before) << "the calling thread only";
}

}  // namespace
