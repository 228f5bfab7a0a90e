// The recording tracer provider: spans with random IDs, parent links, kind,
// attributes, events and status, handed to a span processor when they end.
//
//   auto provider = NewSdkTracerProvider({.sampler = ParentBased(AlwaysSample()),
//                                         .processor = batch_processor,
//                                         .resource = resource});
//   auto [ctx, span] = provider->GetTracer("mylib")->Start(parent_ctx, "work");
//   ...
//   span->End();
//
// Everything here is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "backend/profiling/runtime/mutex.h"
#include "backend/tracing/resource.h"
#include "backend/tracing/sampler.h"
#include "backend/tracing/tracing.h"
#include "core/context.h"
#include "core/error.h"

namespace backend::tracing {

struct InstrumentationScope {
  std::string name;
  std::string version;
};

struct SpanEvent {
  std::string name;
  int64_t time_unix_nano = 0;
  std::vector<Attribute> attributes;
  uint32_t dropped_attributes = 0;
};

// A finished span, as exporters see it.
struct SpanData {
  SpanContext context;
  // All zero for a root span.
  SpanID parent_span_id{};
  bool parent_remote = false;
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  int64_t start_unix_nano = 0;
  int64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
  uint32_t dropped_attributes = 0;
  std::vector<SpanEvent> events;
  uint32_t dropped_events = 0;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
  std::shared_ptr<const InstrumentationScope> scope;

  bool HasParent() const;
  const AttributeValue* FindAttribute(std::string_view key) const;
};

using SpanBatch = std::span<const std::unique_ptr<SpanData>>;

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch; returns when it was delivered, failed or `deadline`
  // passed. Called by one thread at a time.
  virtual core::Status Export(SpanBatch batch, std::chrono::steady_clock::time_point deadline) = 0;
  // Cancels an export in flight and fails later ones. Any thread may call it.
  virtual void Shutdown() = 0;
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Takes an ended span. Must not block on exporting.
  virtual void OnEnd(std::unique_ptr<SpanData> span) = 0;
  // Exports what was handed in and stops; bounded by `deadline`.
  virtual core::Status Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

// Per-span limits; what goes beyond is dropped and counted.
struct SpanLimits {
  size_t attribute_count = 128;
  size_t event_count = 128;
  size_t attributes_per_event = 128;
};

struct SdkTracerProviderOptions {
  // Null means ParentBased(AlwaysSample()).
  std::shared_ptr<Sampler> sampler;
  // Null means ended spans go nowhere (recording still happens).
  std::shared_ptr<SpanProcessor> processor;
  std::shared_ptr<const Resource> resource;
  SpanLimits limits;
};

class SdkTracerProvider final : public TracerProvider {
 public:
  explicit SdkTracerProvider(SdkTracerProviderOptions options);
  ~SdkTracerProvider() override;

  // One tracer per name, kept for the provider's life.
  std::shared_ptr<Tracer> GetTracer(std::string_view instrumentation_name) override;
  // Stops the sampler's background work and shuts the processor down within
  // the context's deadline (30 s when it has none). Later calls do nothing.
  core::Status Shutdown(const core::Context& ctx) override;

  const Sampler& sampler() const { return *options_.sampler; }
  const std::shared_ptr<const Resource>& resource() const { return options_.resource; }

  struct State;

 private:
  SdkTracerProviderOptions options_;
  std::shared_ptr<State> state_;
  profiling::Mutex tracers_mu_;
  std::map<std::string, std::shared_ptr<Tracer>, std::less<>> tracers_;
};

// Random IDs from the kernel's cryptographic random generator; never all
// zero.
TraceID NewTraceID();
SpanID NewSpanID();

}  // namespace backend::tracing
