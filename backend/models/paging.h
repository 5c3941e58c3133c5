#pragma once

#include <cstdint>

namespace models {

// The offset of the 1-based `page` of `limit` rows. A page too far to count
// gives the largest offset, past every row, instead of wrapping round.
int64_t PageOffset(int64_t page, int64_t limit);

}  // namespace models
