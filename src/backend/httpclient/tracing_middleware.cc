#include "backend/httpclient/tracing_middleware.h"

namespace backend::httpclient {

MiddlewarePtr TracingMiddleware([[maybe_unused]] std::shared_ptr<tracing::Tracer> tracer) {
  return NamedMiddlewareFunc("Tracing", [](const Options&, std::shared_ptr<RoundTripper> next) {
    return next;
  });
}

}  // namespace backend::httpclient
