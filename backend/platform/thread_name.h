#pragma once

#include <string>

namespace platform {

// Names the calling thread as `top -H`, `ps -L` and profilers show it. The
// system keeps at most 15 characters; a longer name is cut there.
void NameThisThread(const std::string& name);

}  // namespace platform
