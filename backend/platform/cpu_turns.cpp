/*
 * Counts free turns under a mutex: a Turn waits for one, takes it, and on destruction returns it
 * and wakes one waiter.
 */
#include "backend/platform/cpu_turns.h"

#include <algorithm>
#include <thread>

namespace platform {
namespace {

// Shared by every CpuTurns object, so a thread holding a turn of one takes none of another.
thread_local bool holds_turn = false;

}  // namespace

CpuTurns::CpuTurns(std::ptrdiff_t turns) : free_(std::max<std::ptrdiff_t>(turns, 1)) {}

CpuTurns::Turn::Turn(CpuTurns& turns) {
  if (holds_turn) return;
  {
    std::unique_lock lock(turns.mutex_);
    turns.returned_.wait(lock, [&] { return turns.free_ > 0; });
    --turns.free_;
  }
  holds_turn = true;
  held_ = &turns;
}

CpuTurns::Turn::~Turn() {
  // A nested Turn took nothing; the flag must stay set for the outer one.
  if (held_ == nullptr) return;
  holds_turn = false;
  {
    std::lock_guard lock(held_->mutex_);
    ++held_->free_;
  }
  held_->returned_.notify_one();
}

CpuTurns& ProcessorTurns() {
  // Never destroyed: a task thread may still hold a turn while the process exits.
  static CpuTurns* turns =
      new CpuTurns(static_cast<std::ptrdiff_t>(std::max(1u, std::thread::hardware_concurrency())));
  return *turns;
}

}  // namespace platform
