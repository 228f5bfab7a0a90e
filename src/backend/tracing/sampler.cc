/*
 * Decides at span start whether a span is recorded and exported. The sampler classes stay private
 * and are reached through factory functions that return a shared Sampler. The parent-based one
 * wraps another sampler and asks it only about spans without a valid parent, so a ratio or rate
 * limit under it applies to whole traces. Decisions made here hand on the parent's trace state
 * unchanged, whatever the outcome. The rate limiter alone changes state between decisions, so it
 * alone takes a lock.
 */
#include "backend/tracing/sampler.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "backend/profiling/runtime/mutex.h"
#include "core/format.h"

namespace backend::tracing {
namespace {

class ConstSampler final : public Sampler {
 public:
  explicit ConstSampler(bool sample) : sample_(sample) {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    return SamplingResult{sample_ ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop, {},
                          p.parent.trace_state};
  }
  std::string Description() const override {
    return sample_ ? "AlwaysOnSampler" : "AlwaysOffSampler";
  }

 private:
  bool sample_;
};

class RatioSampler final : public Sampler {
 public:
  explicit RatioSampler(double ratio) : ratio_(ratio) {
    if (!(ratio > 0)) {
      bound_ = 0;  // also NaN
    } else if (ratio >= 1) {
      // Skips the conversion below, which would be undefined for a product too large for 64 bits,
      // as with a ratio of 4.
      all_ = true;
    } else {
      bound_ = static_cast<uint64_t>(ratio * 9223372036854775808.0);  // 2^63
    }
  }
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    uint64_t x = 0;
    // Bytes 8 to 15 are read big-endian, and the shift below discards the lowest bit, leaving 63
    // bits on the scale of bound_. A ratio of 0.5 gives a bound of 2^62, so a trace is sampled
    // exactly when byte 8 is below 0x80.
    for (size_t i = 8; i < 16; ++i) x = x << 8 | p.trace_id[i];
    bool sample = all_ || (x >> 1) < bound_;
    return SamplingResult{sample ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop, {},
                          p.parent.trace_state};
  }
  std::string Description() const override { return core::Sprintf("TraceIDRatioBased{%g}", ratio_); }

 private:
  double ratio_;
  bool all_ = false;
  uint64_t bound_ = 0;
};

class ParentBasedSampler final : public Sampler {
 public:
  explicit ParentBasedSampler(std::shared_ptr<Sampler> root) : root_(std::move(root)) {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    if (!p.parent.IsValid()) return root_->ShouldSample(p);
    return SamplingResult{p.parent.sampled ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop,
                          {}, p.parent.trace_state};
  }
  std::string Description() const override {
    return "ParentBased{root:" + root_->Description() +
           ",remoteParentSampled:AlwaysOnSampler,remoteParentNotSampled:AlwaysOffSampler"
           ",localParentSampled:AlwaysOnSampler,localParentNotSampled:AlwaysOffSampler}";
  }
  void Shutdown() override { root_->Shutdown(); }

 private:
  std::shared_ptr<Sampler> root_;
};

class RateLimitingSampler final : public Sampler {
 public:
  // clock_ has to stay declared before last_tick_: members are initialised in declaration order,
  // and last_tick_ calls clock_.
  RateLimitingSampler(double rate, SteadyClock clock)
      : clock_(std::move(clock)),
        rps_(rate),
        balance_(std::max(rate, 1.0)),
        max_balance_(std::max(rate, 1.0)),
        last_tick_(clock_()) {}

  SamplingResult ShouldSample(const SamplingParameters& p) override {
    bool sample = false;
    {
      std::lock_guard lock(mu_);
      // The clock is not read while a token is left, so a refill covers the whole time since
      // last_tick_. At rate 2 the bucket starts with 2 tokens and two decisions empty it; a third
      // 0.25 s after creation adds 0.5 and drops, and a fourth at 0.5 s adds another 0.5, reaches
      // 1 and samples.
      if (balance_ >= 1) {
        balance_ -= 1;
        sample = true;
      } else {
        auto now = clock_();
        double elapsed = std::chrono::duration<double>(now - last_tick_).count();
        last_tick_ = now;
        balance_ = std::min(max_balance_, balance_ + elapsed * rps_);
        if (balance_ >= 1) {
          balance_ -= 1;
          sample = true;
        }
      }
    }
    return SamplingResult{sample ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop, {},
                          p.parent.trace_state};
  }
  std::string Description() const override { return core::Sprintf("RateLimitingSampler{%g}", rps_); }

 private:
  profiling::Mutex mu_;
  SteadyClock clock_;
  const double rps_;
  double balance_;
  // At least 1 even for slow rates: at 0.5 per second a cap of 0.5 would never let the balance
  // reach a whole token.
  const double max_balance_;
  std::chrono::steady_clock::time_point last_tick_;
};

}  // namespace

std::shared_ptr<Sampler> AlwaysSample() { return std::make_shared<ConstSampler>(true); }
std::shared_ptr<Sampler> NeverSample() { return std::make_shared<ConstSampler>(false); }

std::shared_ptr<Sampler> TraceIDRatioBased(double ratio) { return std::make_shared<RatioSampler>(ratio); }

std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root) {
  return std::make_shared<ParentBasedSampler>(std::move(root));
}

core::Result<std::shared_ptr<Sampler>> NewRateLimitingSampler(double rate, SteadyClock clock) {
  // A NaN rate would never refill and an infinite one would make the bucket
  // infinite; a negative one drains it. None of them is a rate.
  if (!std::isfinite(rate) || rate < 0) {
    return core::Fail(core::Errorf(
        "invalid Param for rateLimiting SamplerType - must be a finite number of 0 or more: %v", rate));
  }
  // Filled in before construction, because the constructor already calls the clock.
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return std::shared_ptr<Sampler>(std::make_shared<RateLimitingSampler>(rate, std::move(clock)));
}

}  // namespace backend::tracing
