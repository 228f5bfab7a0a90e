// The host forwards the headers of the dashboard request that caused a call
// (query and health requests carry them as "http_" keys, resource requests as
// a header map). The adapters install them in the call context; the HTTP
// client factory adds them to the outgoing requests of clients whose options
// ask for forwarded headers.
#pragma once

#include <memory>

#include "core/context.h"
#include "core/http_header.h"

namespace backend {

// Installs the middleware that adds `headers` to outgoing requests of clients
// that forward host headers; nothing when the set is empty.
core::Context WithHeaderMiddleware(const core::Context& ctx, const core::HttpHeader& headers);

// The forwarded header set of the call; null when the call installed none.
std::shared_ptr<const core::HttpHeader> ForwardedHTTPHeadersFromContext(const core::Context& ctx);

// For every name of `forwarded` whose value on `outgoing` is absent or empty,
// appends all of its values under the canonical name; names that `outgoing`
// already carries are left alone.
void ApplyForwardedHeaders(const core::HttpHeader& forwarded, core::HttpHeader& outgoing);

}  // namespace backend
