#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace platform {

// Writes that many threads hand in one at a time and that are cheaper done
// together (one transaction, one open file). The caller that finds no batch
// under way becomes the writer: it writes everything queued, its own item
// first among them, again until the queue is empty; the others wait until
// their item has been written. Each caller returns once its own item is
// done, as a write of its own would.
template <typename Item>
class WriteQueue {
 public:
  // Queues `item` and returns once a batch holding it has been written by
  // `write_batch(std::span<Item* const>)`, which this caller runs itself
  // when it becomes the writer. The function must not throw.
  template <typename WriteBatch>
  void Write(Item& item, WriteBatch&& write_batch) {
    Entry mine{&item};
    std::unique_lock lock(mutex_);
    queue_.push_back(&mine);
    ++pending_;
    done_.wait(lock, [&] { return mine.done || !writing_; });
    if (mine.done) return;
    writing_ = true;
    while (!queue_.empty()) {
      const std::vector<Entry*> batch = std::exchange(queue_, {});
      std::vector<Item*> items;
      items.reserve(batch.size());
      for (Entry* entry : batch) items.push_back(entry->item);
      lock.unlock();
      write_batch(std::span<Item* const>(items));
      lock.lock();
      for (Entry* entry : batch) entry->done = true;
      pending_ -= batch.size();
      done_.notify_all();
    }
    writing_ = false;
  }

  // Items queued or being written, not yet done.
  size_t Pending() {
    std::lock_guard lock(mutex_);
    return pending_;
  }

 private:
  struct Entry {
    Item* item;
    bool done = false;  // guarded by mutex_
  };

  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Entry*> queue_;
  size_t pending_ = 0;
  bool writing_ = false;
};

}  // namespace platform
