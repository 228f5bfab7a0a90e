// The Jaeger remote sampler: decisions follow the sampling strategy that a
// strategy server hands out for this service, fetched with
// GET <url>?service=<name> once at creation and then periodically on a
// background thread. Until the first strategy arrives, and whenever a fetch
// fails (network error, status 400 or more, an answer that is not a
// strategy), the sampler in use stays.
//
// A strategy is the JSON of the Jaeger sampling API, for example
//   {"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.5}}
//   {"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":5}}
//   {"operationSampling":{"defaultSamplingProbability":0.1,
//     "defaultLowerBoundTracesPerSecond":1,
//     "perOperationStrategies":[{"operation":"sdk.queryData",
//                                "probabilisticSampling":{"samplingRate":1}}]}}
// (names also in snake case, the strategy type also as 0 or 1). Per-operation
// strategies sample by span name, each with its probability and a guaranteed
// lower-bound rate; at most `max_operations` names get a sampler of their own,
// later names share the default probability.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "backend/tracing/sampler.h"
#include "core/error.h"

namespace backend::tracing {

// Fetches the body of `url` within `timeout`; returns early with an error
// once `stop` becomes true. Status codes of 400 or more are errors.
using StrategyFetcher = std::function<core::Result<std::string>(
    const std::string& url, std::chrono::milliseconds timeout, const std::atomic<bool>& stop)>;

// An HTTP GET with libcurl: proxies from the environment as libcurl reads
// them, up to 10 redirects within http and https, bodies above 1 MiB refused.
StrategyFetcher NewHttpStrategyFetcher();

struct RemoteSamplerOptions {
  std::string service_name;
  // The strategy server's URL; the "service" query parameter is appended.
  std::string url;
  // Used until the first strategy arrives.
  std::shared_ptr<Sampler> initial;
  std::chrono::milliseconds poll_interval{60000};
  std::chrono::milliseconds fetch_timeout{10000};
  size_t max_operations = 256;
  // Null: NewHttpStrategyFetcher().
  StrategyFetcher fetcher;
  // For the rate limiters of strategies; null: the steady clock.
  SteadyClock clock;
};

class RemoteSampler final : public Sampler {
 public:
  // Starts polling at once (the first fetch runs on the background thread,
  // so creation does not wait for the strategy server).
  explicit RemoteSampler(RemoteSamplerOptions options);
  ~RemoteSampler() override;

  SamplingResult ShouldSample(const SamplingParameters& params) override;
  // "JaegerRemoteSampler{<current sampler>}".
  std::string Description() const override;
  // Stops polling (an HTTP request in flight is abandoned).
  void Shutdown() override;

  // Completed fetches that changed or confirmed the strategy; for tests.
  uint64_t StrategiesApplied() const { return applied_.load(); }
  // Fetches that failed or brought no usable strategy; for tests.
  uint64_t FetchFailures() const { return failures_.load(); }
  // The strategy URL with the service parameter.
  const std::string& StrategyURL() const { return strategy_url_; }

 private:
  void Poll();
  void FetchOnce();
  // The sampler in use; a copy of the pointer under current_mu_, so that a
  // decision holds its sampler while the poller replaces it.
  std::shared_ptr<Sampler> Current() const;

  RemoteSamplerOptions options_;
  std::string strategy_url_;
  mutable std::mutex current_mu_;
  std::shared_ptr<Sampler> current_;  // guarded by current_mu_
  std::string current_strategy_;  // the last strategy applied, as parsed; poller thread only
  std::atomic<uint64_t> applied_{0};
  std::atomic<uint64_t> failures_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  std::thread poller_;
};

// The sampler of one strategy document; errors name what is wrong with it.
core::Result<std::shared_ptr<Sampler>> SamplerFromStrategy(std::string_view json, size_t max_operations,
                                                           SteadyClock clock);

}  // namespace backend::tracing
