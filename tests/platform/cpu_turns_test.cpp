#include "backend/platform/cpu_turns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(CpuTurnsTest, NoMoreThreadsWorkAtOnceThanThereAreTurns) {
  platform::CpuTurns turns(2);
  std::atomic<int> working{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      platform::CpuTurns::Turn turn(turns);
      const int now = ++working;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --working;
      ++finished;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(finished.load(), 12);
  // Twelve threads sleeping 5 ms each overlap unless they take turns.
  EXPECT_EQ(most.load(), 2);
}

TEST(CpuTurnsTest, AThreadHoldingATurnTakesNoSecondOne) {
  platform::CpuTurns turns(1);
  std::atomic<bool> inner_done{false};
  std::thread thread([&] {
    platform::CpuTurns::Turn outer(turns);
    platform::CpuTurns::Turn inner(turns);  // would wait for ever on itself
    inner_done = true;
  });
  thread.join();
  EXPECT_TRUE(inner_done);
  // Both went out of scope: the one turn is free again.
  std::thread after([&] { platform::CpuTurns::Turn again(turns); });
  after.join();
}

}  // namespace
