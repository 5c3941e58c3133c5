/*
 * Counts the rows before a page: page 3 of 20 rows gives (3 - 1) * 20 = 40.
 */
#include "backend/models/paging.h"

#include <limits>

namespace models {

int64_t PageOffset(int64_t page, int64_t limit) {
  if (page <= 1 || limit <= 0) return 0;
  int64_t offset = 0;
  if (__builtin_mul_overflow(page - 1, limit, &offset)) return std::numeric_limits<int64_t>::max();
  return offset;
}

}  // namespace models
