// Extracting trace context from untrusted headers, re-injecting what was
// read, and reading sampling strategies: nothing may crash, and what is
// injected must extract to the same span context.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backend/tracing/baggage.h"
#include "backend/tracing/propagation.h"
#include "backend/tracing/remote_sampler.h"
#include "backend/tracing/tracing.h"

using namespace backend::tracing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
  static const auto kDefault = *NewTextMapPropagator("");  // Trace Context and Baggage
  static const auto kJaeger = *NewTextMapPropagator("jaeger");
  static const auto kBoth = *NewTextMapPropagator("w3c,jaeger");
  if (data[0] % 5 == 4) {
    (void)SamplerFromStrategy(value, 4, {});
    return 0;
  }
  static const char* kKeys[] = {"traceparent", "tracestate", "baggage", "uber-trace-id"};
  core::HttpHeader in;
  if (data[0] % 5 == 1) in.Set("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  in.Set(kKeys[data[0] % 5], value);
  HeaderCarrier carrier(in);
  (void)kBoth->Extract(core::Context::Background(), carrier);

  // What a propagator read, it writes so that it reads the same back.
  const TextMapPropagator& p = data[0] % 5 == 3 ? *kJaeger : *kDefault;
  core::Context ctx = p.Extract(core::Context::Background(), carrier);
  core::HttpHeader out;
  HeaderCarrier out_carrier(out);
  p.Inject(ctx, out_carrier);
  core::Context again = p.Extract(core::Context::Background(), out_carrier);
  SpanContext a = SpanFromContext(ctx)->GetSpanContext(), b = SpanFromContext(again)->GetSpanContext();
  if (a.IsValid() != b.IsValid() || a.trace_id != b.trace_id || a.span_id != b.span_id ||
      a.sampled != b.sampled || a.trace_state != b.trace_state) {
    std::abort();
  }
  if (!(BaggageFromContext(ctx) == BaggageFromContext(again))) std::abort();
  return 0;
}
