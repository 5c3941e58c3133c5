#pragma once

#include <set>
#include <string>

namespace services {

// Upper-case upstream task states that end a video task.
const std::set<std::string>& videoSuccessStates();
const std::set<std::string>& videoFailureStates();

}  // namespace services
