#pragma once

#include <string>

#include "backend/platform/result.h"

namespace services {

// Why a service call failed, in the terms of the workbench rather than of a
// transport; the handler picks the answer's status from it.
enum class FailureKind {
  kBadInput,     // the request was missing or malformed
  kNotFound,     // the record or file does not exist
  kLocal,        // this machine failed (database, file system, a program)
  kUpstream,     // the upstream or another remote service failed
  kUnavailable,  // the local user or database cannot be reached right now
};

// A failure with the exact text the user will see.
struct Failure {
  FailureKind kind;
  std::string message;
};

// A service's value or its Failure.
template <typename T>
using Outcome = platform::Result<T, Failure>;

}  // namespace services
