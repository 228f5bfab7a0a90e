// Samplers: the rate-limiting bucket on an injected clock, the trace-ID ratio,
// parent-based decisions, and the remote sampler against a real strategy
// server on loopback.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "backend/tracing/remote_sampler.h"
#include "backend/tracing/sampler.h"

namespace backend::tracing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A hand-driven clock. The function from fn() points back at this object, so the clock has to be
// declared before the sampler that uses it and outlive it.
struct FakeClock {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  // Reads the time on each call, so a sampler already built sees later changes. There is no lock:
  // Set must not run while another thread is reading.
  SteadyClock fn() {
    return [this] { return now; };
  }
  // The argument is an absolute offset from the starting moment, not a step: Set(5) followed by
  // Set(10) ends at ten seconds, not fifteen.
  void Set(double seconds_since_start) {
    now = Clock::time_point{} + std::chrono::hours(1) +
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_since_start));
  }
};

// Asks for one decision and reduces it to yes or no. The default parent is invalid, which makes
// the call a root span. The default trace ID is the same each time, so a test of ratio samplers
// has to pass its own.
bool Sampled(Sampler& s, const SpanContext& parent = {}, std::string_view name = "root",
             TraceID trace_id = {1, 2, 3}) {
  std::vector<Attribute> none;
  return s.ShouldSample(SamplingParameters{parent, trace_id, name, SpanKind::kInternal, none}).decision ==
         SamplingDecision::kRecordAndSample;
}

TEST(RateLimitingSamplerTest, BucketFollowsTheClock) {
  // Steps run in order against one sampler, and each sampled step takes a token that the following
  // steps no longer have.
  struct Step {
    double at;  // seconds after creation
    bool sampled;
  };
  struct Case {
    double rate;
    std::vector<Step> steps;
  } cases[] = {
      // One token; an empty bucket refills by elapsed * rate since the last refill.
      {0.1, {{0, true}, {5, false}, {10, true}, {19, false}, {21, true}, {21, false}}},
      // Rate 0: exactly one root span for the life of the process.
      {0, {{0, true}, {100, false}, {1e6, false}}},
      // Five together right after start are sampled, a sixth at that moment is not.
      {5, {{0, true}, {0, true}, {0, true}, {0, true}, {0, true}, {0, false}, {0.5, true}, {0.5, true},
           {0.5, false}}},
      // The bucket never holds more than max(rate, 1) tokens.
      {2, {{0, true}, {0, true}, {0, false}, {100, true}, {100, true}, {100, false}}},
  };
  for (const Case& c : cases) {
    // A new clock and sampler per case: the bucket starts full at time 0 and nothing carries over
    // from the previous rate.
    FakeClock clock;
    auto s = NewRateLimitingSampler(c.rate, clock.fn());
    ASSERT_TRUE(s) << c.rate;
    int i = 0;
    for (const Step& step : c.steps) {
      clock.Set(step.at);
      // At rate 0.1 the token is spent at 0; 5 s brings 0.5, too little; 10 s completes 1. By 19 s
      // there is 0.9, by 21 s enough for one root but not for two. At rate 5, half a second after
      // the burst brings 2.5 tokens, hence two roots and a refusal.
      EXPECT_EQ(Sampled(**s), step.sampled) << "rate " << c.rate << " step " << i << " at " << step.at;
      ++i;
    }
  }
}

TEST(RateLimitingSamplerTest, DescriptionAndRefusedRates) {
  EXPECT_EQ((*NewRateLimitingSampler(0.1))->Description(), "RateLimitingSampler{0.1}");
  EXPECT_EQ((*NewRateLimitingSampler(5))->Description(), "RateLimitingSampler{5}");
  // Zero is missing here because it is a valid rate. Minus zero point something, not-a-number and
  // both infinities are refused when the sampler is built, not when it is asked.
  for (double bad : {-1.0, -0.0001, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    auto s = NewRateLimitingSampler(bad);
    ASSERT_FALSE(s) << bad;
    // Matches the fixed part of the message; the refused value follows it.
    EXPECT_NE(s.error().Text().find("invalid Param for rateLimiting SamplerType - must be a finite number of 0 or more: "),
              std::string::npos)
        << s.error().Text();
  }
}

TEST(ParentBasedSamplerTest, ParentDecidesAndRootAsksTheRootSampler) {
  FakeClock clock;
  // One token per second, with room for one, so a single root empties the bucket and any token
  // wrongly taken by a child would show.
  auto root = *NewRateLimitingSampler(1, clock.fn());
  auto s = ParentBased(root);
  // The two flags are sampled and remote, in that order.
  SpanContext sampled_remote{{9}, {9}, true, true, ""};
  SpanContext unsampled_remote{{9}, {9}, false, true, ""};
  SpanContext sampled_local{{9}, {9}, true, false, ""};

  EXPECT_TRUE(Sampled(*s));   // takes the only token
  EXPECT_FALSE(Sampled(*s));  // bucket empty
  // A child of a sampled parent is sampled whatever the limiter's balance.
  EXPECT_TRUE(Sampled(*s, sampled_remote));
  EXPECT_TRUE(Sampled(*s, sampled_local));
  EXPECT_FALSE(Sampled(*s, unsampled_remote));
  // One second at rate 1 brings back exactly one token.
  clock.Set(1);
  // Children did not consume tokens: the refilled token goes to a root.
  EXPECT_FALSE(Sampled(*s, unsampled_remote));
  EXPECT_TRUE(Sampled(*s));

  SpanContext with_state{{9}, {9}, true, true, "vendor=x"};
  std::vector<Attribute> none;
  TraceID id{1};
  // The decision passes on the parent's trace state, so that the new span can carry it further.
  EXPECT_EQ(s->ShouldSample({with_state, id, "c", SpanKind::kServer, none}).trace_state, "vendor=x");
}

TEST(TraceIDRatioSamplerTest, DecidesByTheTraceIDsLowBits) {
  // The two extremes: an ID whose last byte is 1 and the rest zero, and one with each bit set. A
  // ratio of 0.5 puts the threshold between them.
  TraceID low{}, high{};
  high.fill(0xff);
  low[15] = 1;
  struct Case {
    // Out-of-range ratios are clamped, not refused: 7 acts like 1, and -1 and not-a-number act
    // like 0.
    double ratio;
    bool low_sampled, high_sampled;
  } cases[] = {
      {0.5, true, false},
      {1, true, true},
      {7, true, true},
      {0, false, false},
      {-1, false, false},
      {std::numeric_limits<double>::quiet_NaN(), false, false},
  };
  for (const Case& c : cases) {
    auto s = TraceIDRatioBased(c.ratio);
    EXPECT_EQ(Sampled(*s, {}, "x", low), c.low_sampled) << c.ratio;
    EXPECT_EQ(Sampled(*s, {}, "x", high), c.high_sampled) << c.ratio;
  }
  EXPECT_EQ(TraceIDRatioBased(0.25)->Description(), "TraceIDRatioBased{0.25}");
}

// ---------------------------------------------------------------- strategies

TEST(StrategyTest, DocumentsBecomeSamplers) {
  // The strategy type may be a name or a number, or be left out, in which case the block that is
  // present decides. Keys match in camel case, snake case and any letter case. A missing or
  // out-of-range rate refuses the document.
  struct Case {
    std::string json;
    std::string description;  // empty: the document is refused
  } cases[] = {
      {R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.5}})",
       "TraceIDRatioBased{0.5}"},
      {R"({"strategyType":0,"probabilisticSampling":{"samplingRate":1}})", "TraceIDRatioBased{1}"},
      {R"({"strategy_type":1,"rate_limiting_sampling":{"max_traces_per_second":3}})", "RateLimitingSampler{3}"},
      {R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":0}})",
       "RateLimitingSampler{0}"},
      {R"({"operationSampling":{"defaultSamplingProbability":0.1,"defaultLowerBoundTracesPerSecond":2,
           "perOperationStrategies":[{"operation":"a","probabilisticSampling":{"samplingRate":1}}]}})",
       "PerOperationSampler{defaultProbability:0.1,lowerBound:2,maxOperations:256}"},
      {R"({"STRATEGYTYPE":"PROBABILISTIC","ProbabilisticSampling":{"SamplingRate":0.2}})",
       "TraceIDRatioBased{0.2}"},
      {R"({"probabilisticSampling":{"samplingRate":2}})", ""},
      {R"({"probabilisticSampling":{"samplingRate":-0.1}})", ""},
      {R"({"probabilisticSampling":{"samplingRate":"half"}})", ""},
      {R"({"probabilisticSampling":{}})", ""},
      {R"({"rateLimitingSampling":{"maxTracesPerSecond":-1}})", ""},
      {R"({"strategyType":"PROBABILISTIC"})", ""},
      {R"({"operationSampling":{"perOperationStrategies":[{"operation":"a"}]}})", ""},
      {R"([1,2])", ""},
      {R"(not json)", ""},
  };
  for (const Case& c : cases) {
    // The 256 is the operation cap that shows up in the per-operation description.
    auto s = SamplerFromStrategy(c.json, 256, {});
    if (c.description.empty()) {
      EXPECT_FALSE(s) << c.json;
    } else {
      // The streamed message is evaluated just on failure, so error() is not touched when a
      // sampler came back.
      ASSERT_TRUE(s) << c.json << ": " << s.error().Text();
      EXPECT_EQ((*s)->Description(), c.description) << c.json;
    }
  }
}

TEST(StrategyTest, PerOperationSamplersAreCappedAtMaxOperations) {
  FakeClock clock;
  // Listed operation "x" has probability 0; every operation sampler
  // guarantees one trace per second on top.
  std::string json = R"({"operationSampling":{"defaultSamplingProbability":0,
      "defaultLowerBoundTracesPerSecond":1,
      "perOperationStrategies":[{"operation":"x","probabilisticSampling":{"samplingRate":0}},
                                {"operation":"always","probabilisticSampling":{"samplingRate":1}}]}})";
  // The document lists two operations. With a cap of 3 there is room for "y" to get its own
  // sampler; with 2 there is none left.
  struct Case {
    size_t max_operations;
    bool y_first_sampled;  // "y" is not listed
  } cases[] = {{3, true}, {2, false}};
  for (const Case& c : cases) {
    auto s = SamplerFromStrategy(json, c.max_operations, clock.fn());
    ASSERT_TRUE(s);
    // Probability 0 samples nothing by itself, so this yes can come from the lower bound alone.
    // The clock stands still, so the token does not return.
    EXPECT_TRUE(Sampled(**s, {}, "x"));   // the lower bound's token
    EXPECT_FALSE(Sampled(**s, {}, "x"));  // spent
    // Probability 1 samples both times, whatever is left of the lower bound.
    EXPECT_TRUE(Sampled(**s, {}, "always"));
    EXPECT_TRUE(Sampled(**s, {}, "always"));
    // Beyond the cap an operation shares the default probability (0), with
    // no lower bound of its own.
    EXPECT_EQ(Sampled(**s, {}, "y"), c.y_first_sampled) << c.max_operations;
    // With a cap of 3 the token of "y" is spent by now; with 2 it had none. Both end in a refusal.
    EXPECT_FALSE(Sampled(**s, {}, "y"));
  }
}

// ---------------------------------------------------------------- remote sampler

class StrategyServer {
 public:
  // The route is set before the server listens, and the constructor returns once it is running, so
  // a sampler built afterwards finds it ready. The system picks the port, which lets tests run
  // side by side.
  StrategyServer() {
    server_.Get("/sampling", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      services_.push_back(req.get_param_value("service"));
      // Counted before the wait below, so a test can see a request arrive even while its answer is
      // held back.
      ++requests_;
      cv_.notify_all();
      // Waiting releases the mutex, which lets Answer in to lift the hold. Status and body are
      // read after it, so a held request gets the newest answer.
      cv_.wait(lock, [&] { return !hang_; });
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(milliseconds(1));
  }
  ~StrategyServer() {
    // Lifts any hold first: stopping waits for running handlers, and one stuck in its wait would
    // keep the join from returning.
    Answer(200, "{}");
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sampling"; }
  // Applies to later requests and to those being held. The hold is off by default, so a plain call
  // also frees waiting handlers.
  void Answer(int status, std::string body, bool hang = false) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    hang_ = hang;
    cv_.notify_all();
  }
  // Counts from the start of the server, not from the previous call. False after ten seconds.
  bool WaitForRequests(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_ >= n; });
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Returns a copy, so the caller can walk it while requests still come in.
  std::vector<std::string> services() {
    std::lock_guard lock(mu_);
    return services_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  // Until the first Answer each request fails with this status.
  int status_ = 500;
  std::string body_ = "down";
  bool hang_ = false;
  int requests_ = 0;
  std::vector<std::string> services_;
};

bool WaitUntil(const std::function<bool()>& cond) {
  auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return cond();
}

TEST(RemoteSamplerTest, FollowsTheServedStrategyAndKeepsItWhenFetchesFail) {
  StrategyServer server;
  RemoteSamplerOptions o;
  // The blank, the slash and the non-ASCII letter each need encoding in the query string.
  o.service_name = "my plugin/ä";
  o.url = server.url();
  o.initial = TraceIDRatioBased(0.25);
  o.poll_interval = milliseconds(20);
  RemoteSampler s(std::move(o));

  // Answers of 500 and up keep the initial sampler.
  ASSERT_TRUE(server.WaitForRequests(2));
  EXPECT_EQ(s.Description(), "JaegerRemoteSampler{TraceIDRatioBased{0.25}}");
  // Two requests were awaited but one failure is demanded, since the second fetch may still be
  // under way.
  EXPECT_GE(s.FetchFailures(), 1u);
  EXPECT_EQ(s.StrategiesApplied(), 0u);

  server.Answer(200, R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":1}})");
  // The new sampler is put in place by the poller in the background, so its description is polled.
  ASSERT_TRUE(WaitUntil([&] { return s.Description() == "JaegerRemoteSampler{TraceIDRatioBased{1}}"; }));
  TraceID high;
  // The initial ratio of 0.25 would refuse this ID, so a yes shows that decisions come from the
  // new strategy, not just the description.
  high.fill(0xff);
  EXPECT_TRUE(Sampled(s, {}, "x", high));

  server.Answer(200, R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":2}})");
  ASSERT_TRUE(WaitUntil([&] { return s.Description() == "JaegerRemoteSampler{RateLimitingSampler{2}}"; }));

  // A 400 and an unreadable answer keep the rate limiter.
  for (auto [status, body] : {std::pair<int, std::string>{400, "{}"}, {200, "{\"strategyType\":"}}) {
    uint64_t failures = s.FetchFailures();
    server.Answer(status, body);
    // A fetch already under way may still fail on the previous answer, so a second failure is
    // awaited to be sure this one was seen.
    ASSERT_TRUE(WaitUntil([&] { return s.FetchFailures() >= failures + 2; })) << status;
    EXPECT_EQ(s.Description(), "JaegerRemoteSampler{RateLimitingSampler{2}}") << status << " " << body;
  }

  for (const std::string& svc : server.services()) EXPECT_EQ(svc, "my plugin/ä");
  // The blank turns into a plus sign, the slash into %2F and the letter into its two UTF-8 bytes.
  // The check above shows that the server decodes this back to the plain name.
  EXPECT_EQ(s.StrategyURL(), server.url() + "?service=my+plugin%2F%C3%A4");
}

TEST(RemoteSamplerTest, AnUnchangedStrategyKeepsItsRateLimiterState) {
  StrategyServer server;
  // Set before the sampler exists, so its first fetch does not meet the default 500.
  server.Answer(200, R"({"rateLimitingSampling":{"maxTracesPerSecond":1}})");
  FakeClock clock;
  RemoteSamplerOptions o;
  o.url = server.url();
  o.poll_interval = milliseconds(10);
  o.clock = clock.fn();
  // Declared after the server and the clock and so destroyed first: the poller is gone before the
  // things it uses.
  RemoteSampler s(std::move(o));
  ASSERT_TRUE(WaitUntil([&] { return s.StrategiesApplied() >= 1; }));
  EXPECT_TRUE(Sampled(s));
  uint64_t applied = s.StrategiesApplied();
  // The counter also grows when the same document is applied again. Three more rounds make sure
  // the poller has handled it repeatedly.
  ASSERT_TRUE(WaitUntil([&] { return s.StrategiesApplied() >= applied + 3; }));
  // Re-applying the same document must not refill the bucket.
  EXPECT_FALSE(Sampled(s));
}

TEST(RemoteSamplerTest, ShutdownAbandonsAHangingFetch) {
  StrategyServer server;
  server.Answer(200, "{}", /*hang=*/true);
  RemoteSamplerOptions o;
  o.url = server.url();
  {
    RemoteSampler s(std::move(o));
    // The request has to be in the server before the sampler goes, or there would be no hanging
    // fetch to abandon.
    ASSERT_TRUE(server.WaitForRequests(1));
    // Destruction stops the poller although the server has not answered;
    // the fetch limit is 10 s, so a test time far below that shows it.
  }
  // The abandoned fetch is not tried again.
  EXPECT_EQ(server.requests(), 1);
}

}  // namespace
}  // namespace backend::tracing
