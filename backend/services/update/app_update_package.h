#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/platform/result.h"
#include "backend/services/update/package_paths.h"

namespace services {

// Unpacks the ZIP file `packageFile` into `destination` under the rules of
// package_paths.h: no links or special files, allowed names only, at most
// `maxUnpackedBytes` in all. Files get mode 0644, the server program 0755.
platform::Status extractAppUpdatePackage(const std::string& packageFile,
                                         const std::string& destination, int64_t maxUnpackedBytes);

}  // namespace services
