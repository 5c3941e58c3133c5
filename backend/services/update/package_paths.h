#pragma once

#include <string>
#include <string_view>

#include "backend/platform/result.h"

namespace services {

// The server program inside an installation and inside a package.
#ifdef _WIN32
inline constexpr const char* kAppUpdateServerExecutable = "backend/nivora-server.exe";
#else
inline constexpr const char* kAppUpdateServerExecutable = "backend/nivora-server";
#endif

// An entry name of a package as a clean relative path with "/" separators,
// or the error that refuses it. Plain text rules, nothing touches the disk.
platform::Result<std::string> cleanAppUpdateArchivePath(std::string_view name);

// Whether a clean package path names a file a package may bring: the
// server program, the plugin bridge, the launcher batch file or a file
// below frontend/.
bool isAllowedAppUpdateFile(std::string_view cleanPath);

// Why a package entry that climbs out of the installation is refused.
inline constexpr const char* kAppUpdateEscapingPath = "应用更新包包含越界路径";

}  // namespace services
