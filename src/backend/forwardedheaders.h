// The host forwards the headers of the dashboard request that caused a call
// (query and health requests carry them as "http_" keys, resource requests as
// a header map). The adapters install a contextual middleware with them in
// the call context (backend/httpclient/contextual_middleware.h); it adds them
// to the outgoing requests of clients whose options set ForwardHTTPHeaders.
#pragma once

#include <memory>

#include "backend/httpclient/middleware.h"
#include "core/context.h"
#include "core/http_header.h"

namespace backend {

// Installs the contextual middleware that adds `headers` to the outgoing
// requests of clients that forward host headers; nothing when the set is
// empty.
core::Context WithHeaderMiddleware(const core::Context& ctx, const core::HttpHeader& headers);

// For every name of `forwarded` whose value on `outgoing` is absent or empty,
// appends all of its values under the canonical name; names that `outgoing`
// already carries are left alone.
void ApplyForwardedHeaders(const core::HttpHeader& forwarded, core::HttpHeader& outgoing);

// The middleware that applies `forwarded` to each request of clients whose
// options set ForwardHTTPHeaders; it adds no stage to other clients.
httpclient::MiddlewarePtr ForwardedHeadersMiddleware(std::shared_ptr<const core::HttpHeader> forwarded);

}  // namespace backend
