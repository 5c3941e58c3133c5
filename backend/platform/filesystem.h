#pragma once

#include <optional>
#include <string>

namespace platform {

// The process's working directory, nothing when it cannot be read.
std::optional<std::string> CurrentDirectory();

// The absolute path of the running program's file, nothing when unknown.
std::optional<std::string> ExecutablePath();

}  // namespace platform
