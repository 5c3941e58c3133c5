/*
 * Exercises a queue that merges concurrent writes into batches, where a write may allow some time
 * for others to join it. Writer threads block in the queue while a recording callback copies each
 * batch it is handed. The tests fix the interleaving by polling the pending count or by holding a
 * callback on a promise, then join the writers and compare the recorded batches.
 */
#include "backend/platform/write_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records every batch the queue hands out, in order.
struct Batches {
  // Callbacks may run on different writer threads. The tests read the record without the lock,
  // which is sound once the writers have finished.
  std::mutex mutex;
  std::vector<std::vector<int>> written;

  void operator()(std::span<int* const> batch) {
    std::lock_guard lock(mutex);
    auto& items = written.emplace_back();
    // The values are copied because the pointers refer to items owned by the callers.
    for (int* item : batch) items.push_back(*item);
  }
};

void WaitForPending(platform::WriteQueue<int>& queue, size_t count) {
  const auto deadline = Clock::now() + 10s;
  while (queue.Pending() < count && Clock::now() < deadline) std::this_thread::yield();
  // A fatal assertion returns from this helper only; the calling test goes on.
  ASSERT_EQ(queue.Pending(), count);
}

// Writes that may wait are put aside together and written as one batch of
// their own; a write that may not wait goes ahead of them, alone.
TEST(WriteQueueTest, WritesThatMayWaitShareOneBatchAndNeverHoldUpTheOthers) {
  platform::WriteQueue<int> queue;
  Batches batches;
  std::vector<int> items = {1, 2, 3, 4, 5};
  std::vector<std::future<void>> gathered;
  for (int& item : items) {
    gathered.push_back(std::async(std::launch::async, [&] {
      queue.Write(item, [&](std::span<int* const> batch) { batches(batch); }, 2s);
    }));
  }
  // All five must be queued before the urgent write starts, or it would have nothing to overtake.
  WaitForPending(queue, items.size());

  int urgent = 99;
  const auto started = Clock::now();
  queue.Write(urgent, [&](std::span<int* const> batch) { batches(batch); });
  // One second is well below the 2s gathering time, so a write held up by the gathering would miss
  // this bound.
  EXPECT_LT(Clock::now() - started, 1s) << "the urgent write waited for the gathering";
  for (auto& write : gathered) write.get();

  ASSERT_EQ(batches.written.size(), 2u);
  EXPECT_EQ(batches.written[0], std::vector<int>{99});
  std::vector<int> together = batches.written[1];
  // The threads queue in no fixed order, so the batch is sorted before comparing.
  std::sort(together.begin(), together.end());
  EXPECT_EQ(together, items);
  EXPECT_EQ(queue.Pending(), 0u);
}

// A full set of waiting writes is written without waiting out the time.
TEST(WriteQueueTest, AFullGatheringIsWrittenAtOnce) {
  platform::WriteQueue<int> queue;
  Batches batches;
  constexpr int kCount = platform::WriteQueue<int>::kMaxGathered;
  std::vector<int> items(kCount);
  std::vector<std::thread> writers;
  const auto started = Clock::now();
  for (int i = 0; i < kCount; ++i) {
    items[i] = i;
    writers.emplace_back([&, i] {
      // With ten minutes allowed, finishing within the 60s bound shows that the full count
      // released the batch, not the timer.
      queue.Write(items[i], [&](std::span<int* const> batch) { batches(batch); }, 10min);
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_LT(Clock::now() - started, 60s);
  ASSERT_EQ(batches.written.size(), 1u);
  EXPECT_EQ(batches.written[0].size(), static_cast<size_t>(kCount));
}

// Writes that queue up while a gathered batch is being written are written
// right after it, together, and nobody is left waiting.
TEST(WriteQueueTest, WritesQueuedBehindAGatheredBatchFollowIt) {
  platform::WriteQueue<int> queue;
  Batches batches;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int first = 1;
  auto gathered = std::async(std::launch::async, [&] {
    queue.Write(
        first,
        [&](std::span<int* const> batch) {
          // A promise can be set once, so a second call of this callback would throw.
          entered.set_value();
          released.wait();
          batches(batch);
        },
        1ms);
  });
  entered.get_future().wait();

  std::vector<int> items = {2, 3, 4};
  std::vector<std::future<void>> queued;
  for (int& item : items) {
    queued.push_back(std::async(std::launch::async, [&] {
      queue.Write(item, [&](std::span<int* const> batch) { batches(batch); });
    }));
  }
  // The item in the batch being written still counts as pending: 1 + 3 = 4.
  WaitForPending(queue, 1 + items.size());
  release.set_value();
  EXPECT_EQ(gathered.wait_for(10s), std::future_status::ready);
  for (auto& write : queued) ASSERT_EQ(write.wait_for(10s), std::future_status::ready);

  ASSERT_EQ(batches.written.size(), 2u);
  EXPECT_EQ(batches.written[0], std::vector<int>{1});
  std::vector<int> after = batches.written[1];
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, items);
}

// Many threads mixing both kinds of write: every write returns, and every
// item is written exactly once.
TEST(WriteQueueTest, EveryWriteIsWrittenOnceUnderLoad) {
  platform::WriteQueue<int> queue;
  Batches batches;
  constexpr int kThreads = 32;
  constexpr int kWrites = 40;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        // Values run from 0 to 31 * 40 + 39 = 1279 without repeats, so a lost or doubled write
        // shows up in the sorted comparison.
        int item = t * kWrites + i;
        // About a third of the writes may not wait: t = 1, i = 2 gives 3 % 3 = 0 and so no
        // gathering time.
        const auto gather = (t + i) % 3 == 0 ? 0us : 200us;
        queue.Write(item, [&](std::span<int* const> batch) { batches(batch); }, gather);
      }
    });
  }
  for (auto& writer : writers) writer.join();

  std::vector<int> written;
  for (const auto& batch : batches.written) written.insert(written.end(), batch.begin(), batch.end());
  std::sort(written.begin(), written.end());
  std::vector<int> expected(kThreads * kWrites);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i);
  EXPECT_EQ(written, expected);
  EXPECT_EQ(queue.Pending(), 0u);
}

}  // namespace
