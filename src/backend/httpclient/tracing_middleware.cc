#include "backend/httpclient/tracing_middleware.h"

namespace backend::httpclient {

MiddlewarePtr TracingMiddleware(std::shared_ptr<tracing::Tracer> tracer) {
  return NamedMiddlewareFunc(
      "Tracing",
      [tracer = std::move(tracer)](const Options&, std::shared_ptr<RoundTripper> next) {
        return next;
      });
}

}  // namespace backend::httpclient
