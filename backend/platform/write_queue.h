#pragma once

#include <chrono>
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
//
// A write that may wait (`gather`) is put aside for that long first, with
// the other such writes that arrive meanwhile, and the lot is then written
// as one batch when the writer's turn is free: a burst of background writes
// shares a few batches instead of taking one each, while writes that may
// not wait go on as they come.
//
// Each caller sleeps on a wake-up of its own: a finished batch wakes its own
// callers only, and a writer that is done hands the turn to one caller, so
// hundreds of waiting threads do not all wake for every batch.
template <typename Item>
class WriteQueue {
 public:
  // Beyond this many items put aside they are written at once.
  static constexpr size_t kMaxGathered = 256;

  // Queues `item` and returns once a batch holding it has been written by
  // `write_batch(std::span<Item* const>)`, which this caller runs itself
  // when it becomes the writer. The function must not throw.
  template <typename WriteBatch>
  void Write(Item& item, WriteBatch&& write_batch,
             std::chrono::microseconds gather = std::chrono::microseconds::zero()) {
    Entry mine{&item};
    std::unique_lock lock(mutex_);
    ++pending_;
    if (gather > std::chrono::microseconds::zero()) {
      gathered_.push_back(&mine);
      if (gathered_.size() >= kMaxGathered) full_.notify_one();
      if (gathering_) {
        mine.wake.wait(lock, [&] { return mine.done; });
        return;
      }
      // The first item put aside waits out the time for all of them, then
      // writes them as one batch of its own: the writes that may not wait
      // never carry it.
      gathering_ = true;
      full_.wait_for(lock, gather, [this] { return gathered_.size() >= kMaxGathered; });
      const std::vector<Entry*> batch = std::exchange(gathered_, {});
      gathering_ = false;
      turn_.wait(lock, [this] { return !writing_; });
      writing_ = true;
      WriteOne(lock, batch, write_batch);
      HandOver();
      return;
    }
    queue_.push_back(&mine);
    mine.wake.wait(lock, [&] { return mine.done || !writing_; });
    if (mine.done) return;
    writing_ = true;
    while (!queue_.empty()) WriteOne(lock, std::exchange(queue_, {}), write_batch);
    HandOver();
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
    std::condition_variable wake;
  };

  // Writes `batch` without the lock and marks it done; the caller holds
  // `lock` and is the writer. The callers it wakes run only once the writer
  // lets go of the lock, and an entry is not touched after its wake-up: its
  // caller may return at once.
  template <typename WriteBatch>
  void WriteOne(std::unique_lock<std::mutex>& lock, const std::vector<Entry*>& batch,
                WriteBatch& write_batch) {
    std::vector<Item*> items;
    items.reserve(batch.size());
    for (Entry* entry : batch) items.push_back(entry->item);
    lock.unlock();
    write_batch(std::span<Item* const>(items));
    lock.lock();
    pending_ -= batch.size();
    for (Entry* entry : batch) {
      entry->done = true;
      entry->wake.notify_one();
    }
  }

  // The writer is done; the lock is held. The first queued caller becomes
  // the next writer and takes the whole queue; with none queued, a gathered
  // batch waiting for its turn goes next.
  void HandOver() {
    writing_ = false;
    if (!queue_.empty()) {
      queue_.front()->wake.notify_one();
    } else {
      turn_.notify_one();
    }
  }

  std::mutex mutex_;
  std::vector<Entry*> queue_;
  // Items that may wait, put aside until the first of them has waited out
  // its time or there are kMaxGathered of them.
  std::vector<Entry*> gathered_;
  bool gathering_ = false;
  std::condition_variable full_;
  // Gathered batches waiting for the writer's turn.
  std::condition_variable turn_;
  size_t pending_ = 0;
  bool writing_ = false;
};

}  // namespace platform
