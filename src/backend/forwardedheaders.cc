#include "backend/forwardedheaders.h"

#include <string>

namespace backend {
namespace {

const core::ContextKey<std::shared_ptr<const core::HttpHeader>> kForwardedHeadersKey{
    "forwardedHeaders"};

}  // namespace

core::Context WithHeaderMiddleware(const core::Context& ctx, const core::HttpHeader& headers) {
  if (headers.empty()) return ctx;
  return ctx.WithValue(kForwardedHeadersKey,
                       std::shared_ptr<const core::HttpHeader>(
                           std::make_shared<const core::HttpHeader>(headers)));
}

std::shared_ptr<const core::HttpHeader> ForwardedHTTPHeadersFromContext(const core::Context& ctx) {
  const auto* h = ctx.Value(kForwardedHeadersKey);
  return h != nullptr ? *h : nullptr;
}

void ApplyForwardedHeaders(const core::HttpHeader& forwarded, core::HttpHeader& outgoing) {
  for (const auto& [name, values] : forwarded) {
    // Get gives the first value, so a name whose first value is empty counts
    // as absent and gets the forwarded values appended.
    if (!outgoing.Get(name).empty()) continue;
    for (const std::string& v : values) outgoing.Add(name, v);
  }
}

}  // namespace backend
