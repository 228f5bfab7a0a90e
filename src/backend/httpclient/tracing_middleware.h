// The "Tracing" stage of the default middleware chain: the place where each
// outgoing request gets its client span and carries the trace context.
#pragma once

#include <memory>

#include "backend/httpclient/middleware.h"
#include "backend/tracing/tracing.h"

namespace backend::httpclient {

// The tracing middleware, named "Tracing", with `tracer` or, when null, the
// process-wide default tracer. Client spans of outgoing requests are not
// recorded yet: the stage currently adds nothing to the chain.
MiddlewarePtr TracingMiddleware(std::shared_ptr<tracing::Tracer> tracer = nullptr);

}  // namespace backend::httpclient
