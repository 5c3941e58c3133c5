#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace platform {

// Lets a bounded number of threads do processor-heavy work at once. Hundreds
// of tasks whose answers arrive together would otherwise all decode their
// megabytes at the same moment: each touching fresh memory, evicting the
// others' caches and spinning on the same directory lock in the kernel, and
// every one of them finishing late. Taking turns, the first finish first and
// the total is less work.
class CpuTurns {
 public:
  explicit CpuTurns(std::ptrdiff_t turns);

  // Holds one turn until it goes out of scope. A thread that already holds
  // a turn takes no second one, so nested work cannot wait on itself.
  class Turn {
   public:
    explicit Turn(CpuTurns& turns);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    CpuTurns* held_ = nullptr;
  };

 private:
  // A plain count under a lock: waiters sleep until a turn is handed back,
  // where the standard semaphore would spin hundreds of them on the
  // processors they are waiting for.
  std::mutex mutex_;
  std::condition_variable returned_;
  std::ptrdiff_t free_;
};

// One turn per processor, shared by the whole process.
CpuTurns& ProcessorTurns();

}  // namespace platform
