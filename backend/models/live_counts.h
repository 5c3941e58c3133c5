#pragma once

#include <cstdint>
#include <string_view>

#include "backend/models/db.h"
#include "backend/platform/result.h"

namespace models {

// Task lists are paged by user and optional status over live rows, newest
// first, and show the total. So that neither the page nor the total walks a
// user's rows, a task table gets:
// - "<table>_live_counts": live rows per (user_id, status), kept by triggers
//   on every insert, update and delete of the table, whoever writes it;
// - two partial indexes over live rows, (user_id) and (user_id, status),
//   whose entries are in id order within each key.
// The counts are recounted from the table each time this runs, so they are
// right even after the table was written without the triggers.
platform::Status MigrateLiveCounts(Database& db, std::string_view table);

// The number of live rows of `user_id` in `table`, with exactly `status`
// unless it is empty (then every status).
platform::Result<int64_t> CountLive(Database& db, std::string_view table, int64_t user_id,
                                    std::string_view status);

}  // namespace models
