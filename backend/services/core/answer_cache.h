#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace services {

// Rendered answers of a read-only listing, kept while what they were made
// from stays as it was. The caller names that state with a stamp (for
// example the database's change stamp and the output folder's); an answer is
// only given back for the stamp it was kept under, and a new stamp drops
// every answer kept under the old one. At most `max_bytes` of answers are
// kept; past that the cache starts over.
class AnswerCache {
 public:
  explicit AnswerCache(size_t max_bytes) : max_bytes_(max_bytes) {}

  std::shared_ptr<const std::string> Get(const std::string& stamp, const std::string& key);
  void Put(const std::string& stamp, const std::string& key, std::string answer);

 private:
  size_t max_bytes_;
  std::mutex mutex_;
  std::string stamp_;
  size_t bytes_ = 0;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> answers_;
};

}  // namespace services
