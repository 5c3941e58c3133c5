#pragma once

#include "backend/models/db.h"
#include "backend/services/core/app_state.h"

namespace services {

// Pictures that came back as Base64 used to be kept as data addresses in the
// task's row and its library row, a whole picture per row. Each such task
// gets its picture as a file (unless the file is already there) and the file
// route as its address, in both databases. A partial index finds the rows,
// so a start with none left costs one index lookup. Returns how many tasks
// were moved; a task whose picture cannot be written keeps its address.
int MoveInlinePicturesToFiles(models::Database& db, const Directories& dirs);

}  // namespace services
