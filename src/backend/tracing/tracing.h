// Spans and tracers for the gRPC server, the handler wrappers and the
// outgoing HTTP requests.
//
// The process has one tracer provider and one default tracer. Until a tracing
// set-up installs an exporting provider (setup.h), the provider is the no-op
// one: its spans record nothing but carry their parent's span context, so
// trace IDs received from the host still flow through a call. The default
// tracer adds the call's tenant ID to every span it starts.
//
// All functions are safe for concurrent use. A span may be used from several
// threads; its operations are serialised.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace backend::tracing {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

struct SpanContext {
  TraceID trace_id{};
  SpanID span_id{};
  bool sampled = false;
  // True when the context was received from another process.
  bool remote = false;
  // The W3C "tracestate" text that travels with the trace; empty for none.
  std::string trace_state;

  // A context is valid when neither ID is all zero.
  bool IsValid() const;
  bool HasTraceID() const;
  // 32 and 16 lower-case hexadecimal digits.
  std::string TraceIDHex() const;
  std::string SpanIDHex() const;
};

using AttributeValue = std::variant<std::string, int64_t, double, bool>;
struct Attribute {
  std::string key;
  AttributeValue value;

  bool operator==(const Attribute&) const = default;
};

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };
enum class StatusCode { kUnset, kOk, kError };

struct StartOptions {
  SpanKind kind = SpanKind::kInternal;
  std::vector<Attribute> attributes;
};

class Span {
 public:
  virtual ~Span() = default;
  virtual SpanContext GetSpanContext() const = 0;
  // False for spans whose operations are dropped (not sampled, no provider).
  virtual bool IsRecording() const = 0;
  // Sets an attribute; a key set before takes the new value.
  virtual void SetAttribute(std::string key, AttributeValue value) = 0;
  // Adds a time-stamped event.
  virtual void AddEventAt(std::string name, std::vector<Attribute> attributes,
                          std::chrono::system_clock::time_point at) = 0;
  // Adds the event "exception" with "exception.type" and "exception.message".
  virtual void RecordError(const core::Error& err) = 0;
  // kError with a description marks the span failed; kOk is final and a
  // later kError is ignored; the description is kept only for kError.
  virtual void SetStatus(StatusCode code, std::string_view description) = 0;
  // Ends the span; later calls, and operations after the end, have no effect.
  virtual void End() = 0;

  void AddEvent(std::string name, std::vector<Attribute> attributes = {}) {
    AddEventAt(std::move(name), std::move(attributes), std::chrono::system_clock::now());
  }
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Starts a span as a child of the span in `ctx` (if any) and returns the
  // derived context holding the new span, and the span. The caller ends it.
  virtual std::pair<core::Context, std::shared_ptr<Span>> StartSpan(const core::Context& ctx,
                                                                    std::string_view name,
                                                                    StartOptions options) = 0;

  std::pair<core::Context, std::shared_ptr<Span>> Start(const core::Context& ctx,
                                                        std::string_view name) {
    return StartSpan(ctx, name, StartOptions{});
  }
  std::pair<core::Context, std::shared_ptr<Span>> Start(const core::Context& ctx,
                                                        std::string_view name,
                                                        std::vector<Attribute> attributes) {
    StartOptions options;
    options.attributes = std::move(attributes);
    return StartSpan(ctx, name, std::move(options));
  }
  std::pair<core::Context, std::shared_ptr<Span>> Start(const core::Context& ctx,
                                                        std::string_view name,
                                                        StartOptions options) {
    return StartSpan(ctx, name, std::move(options));
  }
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  // The tracer of an instrumentation scope (a library or layer name).
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view instrumentation_name) = 0;
  // Exports what is queued and stops exporting; bounded by the context's
  // deadline. Spans ended later are dropped.
  virtual core::Status Shutdown(const core::Context& ctx) = 0;
};

// The context with `span` as the active span.
core::Context ContextWithSpan(const core::Context& ctx, std::shared_ptr<Span> span);
// The active span of `ctx`; a non-recording span with an invalid span context
// when there is none. Never null.
std::shared_ptr<Span> SpanFromContext(const core::Context& ctx);
// The context with a non-recording span carrying a span context received from
// a remote parent (the host), so that new spans continue its trace.
core::Context ContextWithRemoteSpanContext(const core::Context& ctx, SpanContext remote);
// A span that records nothing and carries `sc`.
std::shared_ptr<Span> NewNonRecordingSpan(SpanContext sc);

// Reads a W3C Trace Context "traceparent" value
// ("00-<32 hex trace ID>-<16 hex span ID>-<2 hex flags>"). Nullopt for a
// malformed value, version "ff" or all-zero IDs. Later versions are read by
// their first four fields, as the standard asks.
std::optional<SpanContext> ParseTraceparent(std::string_view value);

// A provider whose tracers start non-recording spans.
std::shared_ptr<TracerProvider> NewNoopTracerProvider();

// True for providers made by NewNoopTracerProvider.
bool IsNoopTracerProvider(const TracerProvider& provider);

// The process-wide provider (the no-op one until another is installed).
std::shared_ptr<TracerProvider> GlobalTracerProvider();
void SetGlobalTracerProvider(std::shared_ptr<TracerProvider> provider);

// Wraps `inner`: every span it starts in a context carrying a tenant ID gets
// the attribute "tenant_id".
std::shared_ptr<Tracer> NewContextualTracer(std::shared_ptr<Tracer> inner);

// The process-wide default tracer. Unless one was installed with
// SetDefaultTracer, it is created on first use (once) as a contextual tracer
// around the global provider's tracer for the plugin layer. Installing null
// lets the next use create one again.
std::shared_ptr<Tracer> DefaultTracer();
void SetDefaultTracer(std::shared_ptr<Tracer> tracer);

// Marks the span failed with the error's text as description, records the
// error on it and returns the error unchanged.
core::Error Error(Span& span, core::Error err);

}  // namespace backend::tracing
