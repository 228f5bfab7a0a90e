/*
 * Wraps the next round tripper so that a request runs inside a client span. The factory function
 * captures the tracer, and its lambda builds one stage per chain from that tracer, the labels and
 * the next stage. A request is copied, given the span's context and headers and sent on; its
 * outcome is reported to the span before the result is returned.
 */
#include "backend/httpclient/tracing_middleware.h"

#include <map>
#include <string>

#include "backend/tracing/outgoing.h"

namespace backend::httpclient {
namespace {

class TracingStage final : public RoundTripper {
 public:
  TracingStage(std::shared_ptr<tracing::Tracer> tracer, std::map<std::string, std::string> labels,
               std::shared_ptr<RoundTripper> next)
      : tracer_(std::move(tracer)), labels_(std::move(labels)), next_(std::move(next)) {}

  core::Result<Response> RoundTrip(const Request& req) override {
    // The caller's request is const, so the trace headers and the new context go into a copy.
    Request traced = req;
    tracing::OutgoingRequest out =
        tracing::StartOutgoingRequest(*tracer_, req.context, labels_, traced.header);
    traced.context = std::move(out.context);
    // The span ends on every path, also when a later stage throws.
    struct EndOnThrow {
      // The guard is declared after `out` and so destroyed before it, which keeps this reference
      // valid in the destructor.
      tracing::Span& span;
      bool finished = false;
      ~EndOnThrow() {
        if (!finished) span.End();
      }
    } guard{*out.span};
    core::Result<Response> result = next_->RoundTrip(traced);
    // A span that records nothing needs no URL text.
    const std::string url = out.span->IsRecording() ? traced.url.String() : std::string();
    // A failed result has no response to read, so it reports its error with status 0 and length
    // -1.
    tracing::FinishOutgoingRequest(
        *out.span, {.url = url,
                    .method = traced.method.empty() ? std::string_view("GET") : traced.method,
                    .error = result ? nullptr : &result.error(),
                    .status_code = result ? result->status_code : 0,
                    .content_length = result ? result->content_length : -1});
    // Set after the finishing call, so that a throw inside that call still ends the span.
    guard.finished = true;
    return result;
  }

 private:
  const std::shared_ptr<tracing::Tracer> tracer_;
  const std::map<std::string, std::string> labels_;
  const std::shared_ptr<RoundTripper> next_;
};

}  // namespace

MiddlewarePtr TracingMiddleware(std::shared_ptr<tracing::Tracer> tracer) {
  return NamedMiddlewareFunc(
      "Tracing", [tracer = std::move(tracer)](const Options& opts, std::shared_ptr<RoundTripper> next)
                     -> std::shared_ptr<RoundTripper> {
        return std::make_shared<TracingStage>(tracer ? tracer : tracing::DefaultTracer(), opts.Labels,
                                              std::move(next));
      });
}

}  // namespace backend::httpclient
