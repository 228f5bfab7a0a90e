// Samplers: the decision, made when a span starts, whether it is recorded
// and exported. The tracer provider consults a parent-based sampler: a span
// with a parent follows the parent's sampled flag, a root span asks the root
// sampler (always, never, a trace-ID ratio, a rate limit, or the strategy of
// a remote server, remote_sampler.h).
//
// Samplers are safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/tracing/tracing.h"
#include "core/error.h"

namespace backend::tracing {

enum class SamplingDecision { kDrop, kRecordOnly, kRecordAndSample };

struct SamplingParameters {
  // The span context of the parent; invalid for a root span.
  const SpanContext& parent;
  const TraceID& trace_id;
  std::string_view name;
  SpanKind kind = SpanKind::kInternal;
  const std::vector<Attribute>& attributes;
};

struct SamplingResult {
  SamplingDecision decision = SamplingDecision::kDrop;
  // Added to the span.
  std::vector<Attribute> attributes;
  // The trace state the new span carries.
  std::string trace_state;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingResult ShouldSample(const SamplingParameters& params) = 0;
  virtual std::string Description() const = 0;
  // Stops background work (the remote sampler's polling); decisions keep
  // working afterwards.
  virtual void Shutdown() {}
};

// The monotonic clock of the rate limiters; injectable for tests.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

std::shared_ptr<Sampler> AlwaysSample();
std::shared_ptr<Sampler> NeverSample();

// Samples a root span when the low 63 bits of its trace ID's last 8 bytes
// fall below ratio * 2^63: the same trace gets the same decision everywhere.
// A ratio of 1 or more samples all, 0 or less (or NaN) none.
std::shared_ptr<Sampler> TraceIDRatioBased(double ratio);

// Parent-based: a valid parent's sampled flag decides (for remote and local
// parents alike); a root span asks `root`.
std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root);

// A token bucket of `rate` traces per second holding at most max(rate, 1)
// tokens, full at creation. A decision takes a token when there is one;
// only an empty bucket is refilled, by the time since the last refill (or
// creation) times the rate. Description "RateLimitingSampler{<rate>}".
// A negative or non-finite rate fails with
// "invalid Param for rateLimiting SamplerType - must be a finite number of 0 or more: <rate>".
core::Result<std::shared_ptr<Sampler>> NewRateLimitingSampler(double rate,
                                                              SteadyClock clock = {});

}  // namespace backend::tracing
