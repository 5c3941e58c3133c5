#pragma once

#include <string>

namespace services {

// The installation root the update service stages into, surrounding white
// space trimmed. Written once at start-up.
void SetAppUpdateBaseDir(const std::string& dir);
const std::string& appUpdateBaseDir();

}  // namespace services
