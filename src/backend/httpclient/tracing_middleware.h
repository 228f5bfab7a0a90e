// The "Tracing" stage of the default middleware chain: each outgoing request
// gets a client span named "HTTP Outgoing Request" and carries its trace
// context in its headers.
//
// Per request the stage starts the span as a child of the span in the
// request's context, puts a client-trace observer into the context that the
// transport reports the connection's life-cycle to (recorded as events of
// the span), sets one attribute per entry of `Options::Labels`, writes the
// trace context into the headers with the process-wide propagator (nothing
// when tracing was not set up), passes the request on, and ends the span
// with the URL, method and outcome (tracing/outgoing.h has the rules). The
// response and error of the next stage come back unchanged.
//
// Safe for concurrent requests: the stage keeps nothing per request.
#pragma once

#include <memory>

#include "backend/httpclient/middleware.h"
#include "backend/tracing/tracing.h"

namespace backend::httpclient {

// The tracing middleware, named "Tracing", with `tracer` or, when null, the
// process-wide default tracer as it is when a chain is built (not looked up
// again per request).
MiddlewarePtr TracingMiddleware(std::shared_ptr<tracing::Tracer> tracer = nullptr);

}  // namespace backend::httpclient
