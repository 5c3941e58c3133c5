#pragma once

#include "backend/services/core/outcome.h"
#include "backend/web/context.h"

namespace handlers {

// The answer's status for a kind of failure.
int StatusOf(services::FailureKind kind);

// Answers {"error": message} with the status of the failure's kind.
void AnswerFailure(web::Context& context, const services::Failure& failure);

}  // namespace handlers
