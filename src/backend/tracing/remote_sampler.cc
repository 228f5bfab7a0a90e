/*
 * Turns a JSON sampling strategy into samplers and keeps a live one current from a background
 * thread. A poll passes from the fetcher to ParseStrategy, which validates the text into a plain
 * Strategy, and then to BuildSampler; the result is swapped in under its own lock while callers of
 * ShouldSample work on a copied pointer. Two mutexes split the state: one guards the sampler in
 * use, the other pairs the stop flag with the poller's wake-up. Destruction has to stop and join
 * the poller before the members it uses go away.
 */
#include "backend/tracing/remote_sampler.h"

#include <cctype>
#include <cmath>
#include <map>

#include <curl/curl.h>

#include "core/format.h"
#include "core/json.h"

namespace backend::tracing {
namespace {

constexpr size_t kMaxStrategyBytes = 1 << 20;

// ---------------------------------------------------------------- strategies

struct OperationStrategy {
  std::string operation;
  double probability = 0;
  bool operator==(const OperationStrategy&) const = default;
};

struct Strategy {
  enum class Kind { kProbabilistic, kRateLimiting, kPerOperation } kind = Kind::kProbabilistic;
  double probability = 0;      // kProbabilistic
  double traces_per_second = 0;  // kRateLimiting
  double default_probability = 0;  // kPerOperation
  double default_lower_bound = 0;
  std::vector<OperationStrategy> operations;
  bool operator==(const Strategy&) const = default;
};

// A member by its lower-camel name or its snake-case name, letter case aside.
const core::json::Value* Member(const core::json::Value& obj, std::string_view camel,
                                std::string_view snake) {
  if (!obj.IsObject()) return nullptr;
  if (const core::json::Value* v = obj.AsObject().FindLenient(camel)) return v;
  return obj.AsObject().FindLenient(snake);
}

// An absent member and an explicit null are treated alike: an error when required, otherwise 0. A
// present value has to be a finite number of at least 0, whether required or not. Errors quote the
// camel name even when the document used the snake one.
core::Result<double> NumberMember(const core::json::Value& obj, std::string_view camel,
                                  std::string_view snake, bool required) {
  const core::json::Value* v = Member(obj, camel, snake);
  if (v == nullptr || v->IsNull()) {
    if (required) return core::Fail(core::Errorf("missing %s", camel));
    return 0.0;
  }
  if (!v->IsNumber()) return core::Fail(core::Errorf("%s is not a number", camel));
  double d = v->AsDouble();
  if (!std::isfinite(d) || d < 0) return core::Fail(core::Errorf("invalid %s: %v", camel, d));
  return d;
}

core::Result<double> Probability(const core::json::Value& obj, std::string_view camel,
                                 std::string_view snake) {
  core::Result<double> p = NumberMember(obj, camel, snake, true);
  if (p && *p > 1) return core::Fail(core::Errorf("invalid %s: %v", camel, *p));
  return p;
}

// The first of operationSampling, probabilisticSampling and rateLimitingSampling that is present
// and not null decides the kind, in that order; strategyType isn't read. A document with both a
// per-operation and a probabilistic part thus becomes per-operation. Once a part is chosen, an
// error inside it fails the whole document rather than falling through to the next.
core::Result<Strategy> ParseStrategy(std::string_view text) {
  core::Result<core::json::Value> doc = core::json::Parse(text, 64);
  if (!doc) return core::Fail(core::Wrap(doc.error(), "read sampling strategy"));
  if (!doc->IsObject()) return core::Fail("sampling strategy is not a JSON object");
  Strategy s;
  const core::json::Value* op = Member(*doc, "operationSampling", "operation_sampling");
  if (op != nullptr && !op->IsNull()) {
    if (!op->IsObject()) return core::Fail("operationSampling is not an object");
    s.kind = Strategy::Kind::kPerOperation;
    core::Result<double> dp = Probability(*op, "defaultSamplingProbability", "default_sampling_probability");
    if (!dp) return core::Fail(dp.error());
    // Optional: a missing lower bound becomes 0, which makes GuaranteedThroughputSampler do
    // without a rate limiter.
    core::Result<double> lb = NumberMember(*op, "defaultLowerBoundTracesPerSecond",
                                           "default_lower_bound_traces_per_second", false);
    if (!lb) return core::Fail(lb.error());
    s.default_probability = *dp;
    s.default_lower_bound = *lb;
    if (const core::json::Value* list = Member(*op, "perOperationStrategies", "per_operation_strategies");
        list != nullptr && !list->IsNull()) {
      if (!list->IsArray()) return core::Fail("perOperationStrategies is not a list");
      // One bad entry rejects the whole strategy, so FetchOnce keeps the previous sampler instead
      // of applying half a list. Duplicate names are let through here; PerOperationSampler lets
      // the first one win.
      for (const core::json::Value& item : list->AsArray()) {
        const core::json::Value* name = Member(item, "operation", "operation");
        if (name == nullptr || !name->IsString()) return core::Fail("operation strategy without a name");
        const core::json::Value* prob = Member(item, "probabilisticSampling", "probabilistic_sampling");
        if (prob == nullptr) return core::Fail("operation strategy without probabilisticSampling");
        core::Result<double> p = Probability(*prob, "samplingRate", "sampling_rate");
        if (!p) return core::Fail(p.error());
        s.operations.push_back({name->AsString(), *p});
      }
    }
    return s;
  }
  if (const core::json::Value* prob = Member(*doc, "probabilisticSampling", "probabilistic_sampling");
      prob != nullptr && !prob->IsNull()) {
    core::Result<double> p = Probability(*prob, "samplingRate", "sampling_rate");
    if (!p) return core::Fail(p.error());
    s.kind = Strategy::Kind::kProbabilistic;
    s.probability = *p;
    return s;
  }
  if (const core::json::Value* rl = Member(*doc, "rateLimitingSampling", "rate_limiting_sampling");
      rl != nullptr && !rl->IsNull()) {
    core::Result<double> r = NumberMember(*rl, "maxTracesPerSecond", "max_traces_per_second", true);
    if (!r) return core::Fail(r.error());
    s.kind = Strategy::Kind::kRateLimiting;
    s.traces_per_second = *r;
    return s;
  }
  return core::Fail("sampling strategy names no probabilistic, rate-limiting or per-operation sampling");
}

// Samples when the probability says so, and otherwise guarantees at least
// the lower-bound rate of traces.
class GuaranteedThroughputSampler final : public Sampler {
 public:
  GuaranteedThroughputSampler(double probability, double lower_bound, const SteadyClock& clock)
      : probabilistic_(TraceIDRatioBased(probability)), probability_(probability), lower_bound_(lower_bound) {
    if (lower_bound > 0) limiter_ = *NewRateLimitingSampler(lower_bound, clock);
  }
  // The limiter is asked just for traces that the probability turned down, so probabilistic hits
  // don't use up its allowance. With probability 0.1 and a lower bound of 1, a trace picked by the
  // ratio returns at once, and the remaining ones compete for about one trace a second.
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    SamplingResult r = probabilistic_->ShouldSample(p);
    if (r.decision == SamplingDecision::kRecordAndSample || !limiter_) return r;
    return limiter_->ShouldSample(p);
  }
  std::string Description() const override {
    return core::Sprintf("GuaranteedThroughputSampler{probability:%g,lowerBound:%g}", probability_,
                         lower_bound_);
  }

 private:
  std::shared_ptr<Sampler> probabilistic_;
  std::shared_ptr<Sampler> limiter_;
  double probability_, lower_bound_;
};

class PerOperationSampler final : public Sampler {
 public:
  PerOperationSampler(const Strategy& s, size_t max_operations, SteadyClock clock)
      : default_probability_(s.default_probability),
        lower_bound_(s.default_lower_bound),
        max_operations_(max_operations),
        clock_(std::move(clock)),
        default_(TraceIDRatioBased(s.default_probability)) {
    // Names from the strategy take the slots first: with a limit of 2 and three distinct names,
    // the third gets no sampler of its own and later falls to default_. emplace keeps the first
    // entry of a repeated name. The loop uses clock_ because the parameter has been moved from.
    for (const OperationStrategy& op : s.operations) {
      if (ops_.size() >= max_operations_) break;
      ops_.emplace(op.operation,
                   std::make_shared<GuaranteedThroughputSampler>(op.probability, lower_bound_, clock_));
    }
  }
  // An unknown span name is given a sampler on first sight while slots remain, so a decision may
  // change the map and needs the lock. Once the map is full, further names share default_, which
  // has the default probability but no lower bound. The cap bounds memory when span names are
  // unbounded.
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    std::shared_ptr<Sampler> s;
    {
      std::lock_guard lock(mu_);
      auto it = ops_.find(p.name);
      if (it != ops_.end()) {
        s = it->second;
      } else if (ops_.size() < max_operations_) {
        s = std::make_shared<GuaranteedThroughputSampler>(default_probability_, lower_bound_, clock_);
        ops_.emplace(std::string(p.name), s);
      } else {
        s = default_;
      }
    }
    // The copied pointer lets the decision run after mu_ is released, so it doesn't hold up
    // lookups for other spans.
    return s->ShouldSample(p);
  }
  std::string Description() const override {
    return core::Sprintf("PerOperationSampler{defaultProbability:%g,lowerBound:%g,maxOperations:%d}",
                         default_probability_, lower_bound_, static_cast<int64_t>(max_operations_));
  }

 private:
  const double default_probability_, lower_bound_;
  const size_t max_operations_;
  SteadyClock clock_;
  std::shared_ptr<Sampler> default_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Sampler>, std::less<>> ops_;
};

std::shared_ptr<Sampler> BuildSampler(const Strategy& s, size_t max_operations, const SteadyClock& clock) {
  switch (s.kind) {
    case Strategy::Kind::kProbabilistic:
      return TraceIDRatioBased(s.probability);
    case Strategy::Kind::kRateLimiting:
      return *NewRateLimitingSampler(s.traces_per_second, clock);
    case Strategy::Kind::kPerOperation:
      return std::make_shared<PerOperationSampler>(s, max_operations, clock);
  }
  return TraceIDRatioBased(0);
}

// ---------------------------------------------------------------- HTTP

struct Transfer {
  std::string body;
  bool too_big = false;
  const std::atomic<bool>* stop = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Checked before appending, so the body can't grow past the limit; exactly 1 MiB still passes.
  // Returning a count other than len makes libcurl end the transfer with a write error, and
  // too_big records the real cause.
  if (t->body.size() + len > kMaxStrategyBytes) {
    t->too_big = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop->load() ? 1 : 0;
}

// Form-style encoding for the query value: "my app/1" becomes "my+app%2F1". Bytes are read as
// unsigned char because isalnum is undefined for most negative values and the hex lookup needs an
// index from 0 to 15.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace

StrategyFetcher NewHttpStrategyFetcher() {
  return [](const std::string& url, std::chrono::milliseconds timeout,
            const std::atomic<bool>& stop) -> core::Result<std::string> {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return core::Fail("fetch sampling strategy: cannot create an HTTP handle");
    Transfer t;
    t.stop = &stop;
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
    // libcurl calls the progress function just when NOPROGRESS is 0. Without this line OnProgress
    // could not return its nonzero value to abort the transfer, and a stop would go unnoticed
    // until the request ended.
    curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &t);
    CURLcode rc = curl_easy_perform(h.get());
    // Tested ahead of rc because an oversized body would otherwise be reported as a generic write
    // error.
    if (t.too_big) return core::Fail("fetch sampling strategy: answer larger than 1 MiB");
    if (rc == CURLE_ABORTED_BY_CALLBACK) return core::Fail("fetch sampling strategy: stopped");
    if (rc != CURLE_OK) return core::Fail(core::Errorf("fetch sampling strategy: %s", curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    // By default libcurl reports CURLE_OK for HTTP error answers too, so the status needs its own
    // check.
    if (status >= 400) {
      return core::Fail(core::Errorf("fetch sampling strategy: status code %d", static_cast<int64_t>(status)));
    }
    return std::move(t.body);
  };
}

core::Result<std::shared_ptr<Sampler>> SamplerFromStrategy(std::string_view json, size_t max_operations,
                                                           SteadyClock clock) {
  core::Result<Strategy> s = ParseStrategy(json);
  if (!s) return core::Fail(s.error());
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return BuildSampler(*s, max_operations, clock);
}

RemoteSampler::RemoteSampler(RemoteSamplerOptions options) : options_(std::move(options)) {
  if (!options_.initial) options_.initial = TraceIDRatioBased(0.001);
  if (!options_.fetcher) options_.fetcher = NewHttpStrategyFetcher();
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  // Joins with "?" or "&" depending on whether the URL already has a query: "sampling?x=1"
  // continues with "&service=".
  strategy_url_ = options_.url + (options_.url.find('?') == std::string::npos ? "?" : "&") +
                  "service=" + QueryEscape(options_.service_name);
  current_ = options_.initial;
  poller_ = std::thread([this] { Poll(); });
}

RemoteSampler::~RemoteSampler() {
  Shutdown();
  if (poller_.joinable()) poller_.join();
}

std::shared_ptr<Sampler> RemoteSampler::Current() const {
  std::lock_guard lock(current_mu_);
  return current_;
}

SamplingResult RemoteSampler::ShouldSample(const SamplingParameters& params) {
  return Current()->ShouldSample(params);
}

std::string RemoteSampler::Description() const {
  return "JaegerRemoteSampler{" + Current()->Description() + "}";
}

void RemoteSampler::Shutdown() {
  {
    // Setting the flag under mu_ closes the gap between the poller's test of stop_ and its going
    // to sleep; without the lock the notification could fall into that gap and the poller would
    // sleep out the interval. The flag is atomic as well because the fetcher reads it without mu_.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
}

void RemoteSampler::FetchOnce() {
  core::Result<std::string> body = options_.fetcher(strategy_url_, options_.fetch_timeout, stop_);
  if (!body) {
    failures_.fetch_add(1);
    return;
  }
  core::Result<Strategy> s = ParseStrategy(*body);
  if (!s) {
    failures_.fetch_add(1);
    return;
  }
  // An unchanged strategy keeps its sampler, so rate limiters keep their state.
  std::string key = core::Sprintf("%d|%v|%v|%v|%v", static_cast<int>(s->kind), s->probability,
                                  s->traces_per_second, s->default_probability, s->default_lower_bound);
  // Entries go in by document order, so a mere reordering counts as a change: the sampler is
  // rebuilt, and its limiters and the span names it learned start afresh.
  for (const OperationStrategy& op : s->operations) key += core::Sprintf("|%q=%v", op.operation, op.probability);
  if (key != current_strategy_) {
    std::shared_ptr<Sampler> next = BuildSampler(*s, options_.max_operations, options_.clock);
    {
      std::lock_guard lock(current_mu_);
      current_.swap(next);
    }
    // `next` now holds the replaced sampler, released outside the lock.
    current_strategy_ = std::move(key);
  }
  applied_.fetch_add(1);
}

// The first fetch is started before stop_ is looked at, even when Shutdown came earlier; a fetcher
// that honours the flag then returns early. mu_ is released around later fetches so that Shutdown
// can set the flag during a slow request.
void RemoteSampler::Poll() {
  FetchOnce();
  std::unique_lock lock(mu_);
  while (!stop_) {
    // The predicate sends spurious wake-ups back to sleep, so the wait ends on a stop or on the
    // timeout. The interval counts from the end of one fetch to the start of the next, not from
    // start to start.
    wake_.wait_for(lock, options_.poll_interval, [this] { return stop_.load(); });
    if (stop_) break;
    lock.unlock();
    FetchOnce();
    lock.lock();
  }
}

}  // namespace backend::tracing
