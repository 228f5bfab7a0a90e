/*
 * Records spans and hands them to a processor when they end. A tracer takes the parent from the
 * context, picks IDs, asks the sampler, and then creates either a non-recording span or a
 * RecordingSpan that owns its SpanData. End moves that data out to the processor, which leaves the
 * span inert. Provider, tracers and recording spans share one State, so tracers and spans can
 * outlive the provider. Shutdown sets a flag in it, after which new spans are not recorded and
 * ended ones are discarded.
 */
#include "backend/tracing/sdk.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <map>
#include <mutex>

#include <openssl/rand.h>

#include "backend/profiling/runtime/mutex.h"

namespace backend::tracing {

struct SdkTracerProvider::State {
  std::shared_ptr<Sampler> sampler;
  std::shared_ptr<SpanProcessor> processor;
  SpanLimits limits;
  std::atomic<bool> shut_down{false};
};

namespace {

int64_t NowUnixNano(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Random bytes from the kernel's generator, fetched in blocks per thread so
// that an ID costs a copy rather than a system call. A forked child refills
// before using bytes its parent also holds.
std::atomic<uint64_t> fork_generation{0};

struct RandomPool {
  uint8_t bytes[4096];
  // Starts at the end, so the first Take refills.
  size_t pos = sizeof bytes;
  uint64_t generation = 0;

  void Refill() {
    size_t got = 0;
    while (got < sizeof bytes) {
      ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (errno != EINTR) {
        // No getrandom (very old kernels): OpenSSL's generator instead.
        if (RAND_bytes(bytes + got, static_cast<int>(sizeof bytes - got)) == 1) break;
      }
    }
    pos = 0;
    generation = fork_generation.load(std::memory_order_relaxed);
  }
  void Take(uint8_t* out, size_t n) {
    // A remainder shorter than n is thrown away: with 8 bytes left, a request for 16 refills the
    // block. A changed generation means the process forked since the last refill.
    if (pos + n > sizeof bytes || generation != fork_generation.load(std::memory_order_relaxed)) Refill();
    std::memcpy(out, bytes + pos, n);
    pos += n;
  }
};

template <size_t N>
std::array<uint8_t, N> RandomNonZero() {
  // Flag and pool exist once per N. With both ID sizes in use, two handlers are registered and a
  // fork adds 2 to fork_generation, which works because only a difference is tested.
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  });
  thread_local RandomPool pool;
  std::array<uint8_t, N> id{};
  while (true) {
    pool.Take(id.data(), N);
    // An all-zero ID is drawn again, because zero stands for no ID; HasParent relies on it.
    for (uint8_t b : id)
      if (b != 0) return id;
  }
}

// Adds or replaces `a` in `attrs`, within `limit` distinct keys.
void PutAttribute(std::vector<Attribute>& attrs, uint32_t& dropped, size_t limit, Attribute a) {
  // Existing keys are searched before the limit is checked, so a full list still accepts a new
  // value for a key it holds, and dropped does not grow.
  for (Attribute& have : attrs) {
    if (have.key == a.key) {
      have.value = std::move(a.value);
      return;
    }
  }
  if (attrs.size() >= limit) {
    ++dropped;
    return;
  }
  attrs.push_back(std::move(a));
}

class RecordingSpan final : public Span {
 public:
  // sc_ is copied from data before data_ takes it over, which the declaration order of the members
  // guarantees. GetSpanContext can then answer without the lock, even after End.
  RecordingSpan(std::shared_ptr<const SdkTracerProvider::State> state, std::unique_ptr<SpanData> data)
      : state_(std::move(state)), sc_(data->context), data_(std::move(data)) {}

  ~RecordingSpan() override {
    // A span dropped without End is not exported: its end time is unknown.
  }

  SpanContext GetSpanContext() const override { return sc_; }

  bool IsRecording() const override {
    std::lock_guard lock(mu_);
    return data_ != nullptr;
  }

  void SetAttribute(std::string key, AttributeValue value) override {
    std::lock_guard lock(mu_);
    if (!data_) return;
    PutAttribute(data_->attributes, data_->dropped_attributes, state_->limits.attribute_count,
                 Attribute{std::move(key), std::move(value)});
  }

  void AddEventAt(std::string name, std::vector<Attribute> attributes,
                  std::chrono::system_clock::time_point at) override {
    std::lock_guard lock(mu_);
    if (!data_) return;
    if (data_->events.size() >= state_->limits.event_count) {
      ++data_->dropped_events;
      return;
    }
    SpanEvent ev;
    ev.name = std::move(name);
    ev.time_unix_nano = NowUnixNano(at);
    for (Attribute& a : attributes) {
      PutAttribute(ev.attributes, ev.dropped_attributes, state_->limits.attributes_per_event,
                   std::move(a));
    }
    data_->events.push_back(std::move(ev));
  }

  void RecordError(const core::Error& err) override {
    AddEvent("exception", {{"exception.type", std::string("core::Error")},
                           {"exception.message", err.Text()}});
  }

  void SetStatus(StatusCode code, std::string_view description) override {
    std::lock_guard lock(mu_);
    // kOk is final and kUnset is ignored, while kError can still be replaced by a later kError or
    // by kOk, which also clears the description.
    if (!data_ || data_->status == StatusCode::kOk || code == StatusCode::kUnset) return;
    data_->status = code;
    data_->status_description = code == StatusCode::kError ? std::string(description) : std::string();
  }

  void End() override {
    // Declared outside the locked block so that OnEnd runs without mu_ held. Taking data_ under
    // the lock lets only the first of several End calls deliver the span.
    std::unique_ptr<SpanData> done;
    {
      std::lock_guard lock(mu_);
      if (!data_) return;
      data_->end_unix_nano = NowUnixNano(std::chrono::system_clock::now());
      done = std::move(data_);
    }
    if (state_->processor && !state_->shut_down.load(std::memory_order_relaxed)) {
      state_->processor->OnEnd(std::move(done));
    }
  }

 private:
  std::shared_ptr<const SdkTracerProvider::State> state_;
  const SpanContext sc_;
  mutable profiling::Mutex mu_;
  std::unique_ptr<SpanData> data_;  // null once ended
};

class SdkTracer final : public Tracer {
 public:
  SdkTracer(std::shared_ptr<const SdkTracerProvider::State> state,
            std::shared_ptr<const InstrumentationScope> scope)
      : state_(std::move(state)), scope_(std::move(scope)) {}

  std::pair<core::Context, std::shared_ptr<Span>> StartSpan(const core::Context& ctx,
                                                            std::string_view name,
                                                            StartOptions options) override {
    const SpanContext parent = SpanFromContext(ctx)->GetSpanContext();
    SpanContext sc;
    // The trace ID has to exist before the sampler is asked, since a ratio sampler decides from
    // it.
    sc.trace_id = parent.IsValid() ? parent.trace_id : NewTraceID();
    sc.span_id = NewSpanID();
    SamplingResult r = state_->sampler->ShouldSample(
        SamplingParameters{parent, sc.trace_id, name, options.kind, options.attributes});
    sc.trace_state = std::move(r.trace_state);
    // kRecordOnly spans are recorded but carry sampled as false, so a parent-based sampler drops
    // their children.
    sc.sampled = r.decision == SamplingDecision::kRecordAndSample;

    std::shared_ptr<Span> span;
    // A dropped span still carries its IDs and trace state in the context, so spans below it stay
    // in the same trace.
    if (r.decision == SamplingDecision::kDrop || state_->shut_down.load(std::memory_order_relaxed)) {
      span = NewNonRecordingSpan(std::move(sc));
    } else {
      auto data = std::make_unique<SpanData>();
      data->context = sc;
      if (parent.IsValid()) {
        data->parent_span_id = parent.span_id;
        data->parent_remote = parent.remote;
      }
      data->name = std::string(name);
      data->kind = options.kind;
      data->start_unix_nano = NowUnixNano(std::chrono::system_clock::now());
      data->scope = scope_;
      // Room for the attributes that wrappers add after the start.
      data->attributes.reserve(options.attributes.size() + r.attributes.size() + 4);
      // The caller's attributes go in first, so the sampler's new keys are the first to lose out
      // at the limit. For a key in both, the sampler's value wins.
      for (Attribute& a : options.attributes) {
        PutAttribute(data->attributes, data->dropped_attributes, state_->limits.attribute_count,
                     std::move(a));
      }
      for (Attribute& a : r.attributes) {
        PutAttribute(data->attributes, data->dropped_attributes, state_->limits.attribute_count,
                     std::move(a));
      }
      span = std::make_shared<RecordingSpan>(state_, std::move(data));
    }
    return {ContextWithSpan(ctx, span), span};
  }

 private:
  std::shared_ptr<const SdkTracerProvider::State> state_;
  std::shared_ptr<const InstrumentationScope> scope_;
};

}  // namespace

bool SpanData::HasParent() const {
  for (uint8_t b : parent_span_id)
    if (b != 0) return true;
  return false;
}

const AttributeValue* SpanData::FindAttribute(std::string_view key) const {
  for (const Attribute& a : attributes)
    if (a.key == key) return &a.value;
  return nullptr;
}

TraceID NewTraceID() { return RandomNonZero<16>(); }
SpanID NewSpanID() { return RandomNonZero<8>(); }

SdkTracerProvider::SdkTracerProvider(SdkTracerProviderOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
  // Defaults are filled in before the sampler is copied to the state; StartSpan and the destructor
  // use it without a null check.
  if (!options_.sampler) options_.sampler = ParentBased(AlwaysSample());
  if (!options_.resource) options_.resource = std::make_shared<const Resource>();
  state_->sampler = options_.sampler;
  state_->processor = options_.processor;
  state_->limits = options_.limits;
}

// Runs even after Shutdown already stopped the sampler, so a sampler's Shutdown must accept a
// second call. The processor is not shut down here.
SdkTracerProvider::~SdkTracerProvider() { options_.sampler->Shutdown(); }

std::shared_ptr<Tracer> SdkTracerProvider::GetTracer(std::string_view instrumentation_name) {
  std::lock_guard lock(tracers_mu_);
  auto it = tracers_.find(instrumentation_name);
  if (it != tracers_.end()) return it->second;
  auto scope = std::make_shared<const InstrumentationScope>(
      InstrumentationScope{std::string(instrumentation_name), ""});
  auto tracer = std::make_shared<SdkTracer>(state_, std::move(scope));
  tracers_.emplace(std::string(instrumentation_name), tracer);
  return tracer;
}

core::Status SdkTracerProvider::Shutdown(const core::Context& ctx) {
  // The exchange lets one caller through; a second returns success at once, without waiting for
  // the first to finish.
  if (state_->shut_down.exchange(true)) return {};
  options_.sampler->Shutdown();
  if (!options_.processor) return {};
  auto deadline = ctx.Deadline().value_or(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  return options_.processor->Shutdown(deadline);
}

}  // namespace backend::tracing
