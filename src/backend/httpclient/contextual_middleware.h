// Per-request middlewares carried by the request's context.
//
// Code that handles a call adds middlewares to the call's context with
// `WithContextualMiddleware`; the "contextual-middleware" stage of a factory-
// built client (the innermost default stage, just before the transport)
// builds a chain of them for each request that carries that context. The
// middlewares see the options of the client that sends the request, so they
// can act only on some clients (for example those that forward host headers).
#pragma once

#include <initializer_list>
#include <vector>

#include "backend/httpclient/middleware.h"
#include "core/context.h"

namespace backend::httpclient {

// A derived context (always a new one) whose contextual list is the parent's
// followed by `middlewares`.
core::Context WithContextualMiddleware(const core::Context& ctx,
                                       std::vector<MiddlewarePtr> middlewares);
core::Context WithContextualMiddleware(const core::Context& ctx,
                                       std::initializer_list<MiddlewarePtr> middlewares);

// The contextual list of `ctx`; empty when it has none.
std::vector<MiddlewarePtr> ContextualMiddlewareFromContext(const core::Context& ctx);

// "contextual-middleware": per request, the chain of the request context's
// contextual list (first outermost) over the next stage, built with the
// client's options; requests without contextual middlewares go straight on.
// A chain that cannot be built fails the request, which is then not sent.
MiddlewarePtr ContextualMiddleware();

}  // namespace backend::httpclient
