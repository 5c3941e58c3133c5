/*
 * Keeps rendered strings for one stamp at a time behind a mutex; only Put resets the map, so Get
 * with another stamp just misses.
 */
#include "backend/services/core/answer_cache.h"

namespace services {

std::shared_ptr<const std::string> AnswerCache::Get(const std::string& stamp,
                                                    const std::string& key) {
  std::lock_guard lock(mutex_);
  if (stamp != stamp_) return nullptr;
  auto it = answers_.find(key);
  return it == answers_.end() ? nullptr : it->second;
}

void AnswerCache::Put(const std::string& stamp, const std::string& key, std::string answer) {
  std::lock_guard lock(mutex_);
  if (stamp != stamp_ || bytes_ + answer.size() > max_bytes_) {
    answers_.clear();
    bytes_ = 0;
    stamp_ = stamp;
  }
  if (answer.size() > max_bytes_) return;
  bytes_ += answer.size();
  auto& slot = answers_[key];
  // A replaced answer gives its size back: 100 bytes over an old 30 adds 70.
  if (slot) bytes_ -= slot->size();
  slot = std::make_shared<const std::string>(std::move(answer));
}

}  // namespace services
