// Trace context in text maps (HTTP headers, gRPC metadata): the W3C Trace
// Context, W3C Baggage and Jaeger formats, their composition, and the
// process-wide propagator that the gRPC server reads incoming calls with and
// the HTTP clients write outgoing requests with.
//
// Extraction never fails: a malformed or missing value leaves the context as
// it was. Propagators are immutable and safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http_header.h"

namespace backend::tracing {

// A text map that a propagator reads from or writes to. Keys are matched
// without regard to letter case.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The value of `key`, or nullopt when absent. With several values, the
  // first.
  virtual std::optional<std::string> Get(std::string_view key) const = 0;
  // Replaces the values of `key`.
  virtual void Set(std::string_view key, std::string value) = 0;
  // Every key present (in the carrier's own spelling).
  virtual std::vector<std::string> Keys() const = 0;
};

// A carrier over an HTTP header map (names canonicalised by core::HttpHeader).
class HeaderCarrier final : public TextMapCarrier {
 public:
  explicit HeaderCarrier(core::HttpHeader& header) : header_(header) {}
  std::optional<std::string> Get(std::string_view key) const override;
  void Set(std::string_view key, std::string value) override;
  std::vector<std::string> Keys() const override;

 private:
  core::HttpHeader& header_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // Writes the trace context of the span (and the baggage) in `ctx`.
  virtual void Inject(const core::Context& ctx, TextMapCarrier& carrier) const = 0;
  // The context with what the carrier holds: a remote parent span context,
  // baggage.
  virtual core::Context Extract(const core::Context& ctx, const TextMapCarrier& carrier) const = 0;
  // The keys this propagator writes.
  virtual std::vector<std::string> Fields() const = 0;
};

// "traceparent" and "tracestate". Writes nothing for an invalid span context.
std::shared_ptr<const TextMapPropagator> NewTraceContextPropagator();
// "baggage"; up to 180 members and 8192 bytes are read, values
// percent-decoded; a header that breaks the member syntax is ignored whole.
std::shared_ptr<const TextMapPropagator> NewBaggagePropagator();
// "uber-trace-id" ("<trace id>:<span id>:<parent id>:<flags>", hex, IDs of up
// to 32 and 16 digits; also percent-encoded); reads baggage from
// "uberctx-<key>" entries. A debug flag (2) counts as sampled.
std::shared_ptr<const TextMapPropagator> NewJaegerPropagator();
// Injects with each propagator in turn and extracts with each in turn (later
// ones see, and may replace, what earlier ones found).
std::shared_ptr<const TextMapPropagator> NewCompositePropagator(
    std::vector<std::shared_ptr<const TextMapPropagator>> propagators);
// A propagator that writes and reads nothing.
std::shared_ptr<const TextMapPropagator> NewNoopPropagator();

// The propagator of a propagation setting: comma-separated names, "w3c"
// (Trace Context) or "jaeger", empty items skipped. No name gives Trace
// Context followed by Baggage; one name that propagator alone; several all of
// them in the given order. An unknown name fails with
// `unsupported OpenTelemetry propagator: "<name>"`.
core::Result<std::shared_ptr<const TextMapPropagator>> NewTextMapPropagator(
    std::string_view setting);

// The process-wide propagator; the no-op one until another is installed.
std::shared_ptr<const TextMapPropagator> GlobalPropagator();
void SetGlobalPropagator(std::shared_ptr<const TextMapPropagator> propagator);

}  // namespace backend::tracing
