/*
 * Maps a service's failure to an HTTP error: its kind picks the status, its message goes out
 * unchanged.
 */
#include "backend/handlers/failure.h"

namespace handlers {

int StatusOf(services::FailureKind kind) {
  switch (kind) {
    case services::FailureKind::kBadInput:
      return 400;
    case services::FailureKind::kNotFound:
      return 404;
    case services::FailureKind::kLocal:
      return 500;
    case services::FailureKind::kUpstream:
      return 502;
    case services::FailureKind::kUnavailable:
      return 503;
  }
  // Covers a value outside the listed kinds, so every path returns.
  return 500;
}

void AnswerFailure(web::Context& context, const services::Failure& failure) {
  context.Error(StatusOf(failure.kind), failure.message);
}

}  // namespace handlers
