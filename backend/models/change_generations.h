#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/models/db.h"
#include "backend/platform/result.h"

namespace models {

// A table's change generation: a number in "change_generations" that
// triggers move on every insert, update and delete of the table, whoever
// writes it. Equal generations mean no row of the table changed between
// the two reads. A generation starts at a random number, and starts again
// at another one whenever its row or a trigger had gone missing, so that
// writes made without the triggers never leave an old number standing.
platform::Status MigrateChangeGeneration(Database& db, std::string_view table);

// The table's generation; nullopt when its row is missing.
platform::Result<std::optional<int64_t>> ChangeGeneration(Database& db, std::string_view table);

// Stamps that name the state a piece of start-up work last brought
// something up to date with, by name ("sync_stamps").
platform::Result<std::optional<std::string>> StoredSyncStamp(Database& db, std::string_view name);
// Stores the stamp, or forgets the name's stamp when it is nullopt.
platform::Status StoreSyncStamp(Database& db, std::string_view name,
                                const std::optional<std::string>& stamp);

}  // namespace models
