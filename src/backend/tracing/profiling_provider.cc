#include "backend/tracing/profiling_provider.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "backend/profiling/runtime/mutex.h"

namespace backend::tracing {
namespace {

// The local root span of a call tree: the first span started in a context
// that named none.
struct LocalRoot {
  std::string span_id;
  std::string name;
};

const core::ContextKey<LocalRoot> kLocalRootKey{"profilingLocalRoot"};
const core::ContextKey<profiling::ThreadLabels> kLabelsKey{"profilingLabels"};

class LabelledSpan final : public Span {
 public:
  LabelledSpan(std::shared_ptr<Span> inner, profiling::ThreadLabels restore)
      : inner_(std::move(inner)), restore_(std::move(restore)), owner_(std::this_thread::get_id()) {}

  SpanContext GetSpanContext() const override { return inner_->GetSpanContext(); }
  bool IsRecording() const override { return inner_->IsRecording(); }
  void SetAttribute(std::string key, AttributeValue value) override {
    inner_->SetAttribute(std::move(key), std::move(value));
  }
  void AddEventAt(std::string name, std::vector<Attribute> attributes,
                  std::chrono::system_clock::time_point at) override {
    inner_->AddEventAt(std::move(name), std::move(attributes), at);
  }
  void RecordError(const core::Error& err) override { inner_->RecordError(err); }
  void SetStatus(StatusCode code, std::string_view description) override {
    inner_->SetStatus(code, description);
  }
  void End() override {
    inner_->End();
    if (ended_.exchange(true)) return;
    // Labels are per thread: a span ended elsewhere must not overwrite the
    // labels of whatever that thread is running.
    if (std::this_thread::get_id() == owner_) profiling::SetThreadLabels(restore_);
  }

 private:
  std::shared_ptr<Span> inner_;
  const profiling::ThreadLabels restore_;
  const std::thread::id owner_;
  std::atomic<bool> ended_{false};
};

class ProfilingTracer final : public Tracer {
 public:
  explicit ProfilingTracer(std::shared_ptr<Tracer> inner) : inner_(std::move(inner)) {}

  std::pair<core::Context, std::shared_ptr<Span>> StartSpan(const core::Context& ctx,
                                                            std::string_view name,
                                                            StartOptions options) override {
    auto [span_ctx, span] = inner_->StartSpan(ctx, name, std::move(options));
    SpanContext sc = span->GetSpanContext();
    if (!sc.sampled && name.empty()) return {span_ctx, span};

    std::string span_id = sc.SpanIDHex();
    const LocalRoot* root = ctx.Value(kLocalRootKey);
    LocalRoot made;
    if (root == nullptr) {
      made = LocalRoot{span_id, std::string(name)};
      span_ctx = span_ctx.WithValue(kLocalRootKey, made);
      root = &made;
      span->SetAttribute(kProfileIDAttribute, span_id);
    }
    profiling::ThreadLabels labels;
    if (!root->name.empty()) labels.span_name = root->name;
    if (sc.sampled) labels.span_id = root->span_id;
    profiling::SetThreadLabels(labels);
    span_ctx = span_ctx.WithValue(kLabelsKey, labels);

    auto wrapped = std::make_shared<LabelledSpan>(std::move(span), ProfilingLabelsFromContext(ctx));
    // The context must hold the wrapper, so that children and the caller end
    // the same object.
    span_ctx = ContextWithSpan(span_ctx, wrapped);
    return {span_ctx, wrapped};
  }

 private:
  std::shared_ptr<Tracer> inner_;
};

class ProfilingTracerProvider final : public TracerProvider {
 public:
  explicit ProfilingTracerProvider(std::shared_ptr<TracerProvider> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Tracer> GetTracer(std::string_view instrumentation_name) override {
    std::lock_guard lock(mu_);
    auto it = tracers_.find(instrumentation_name);
    if (it != tracers_.end()) return it->second;
    auto t = std::make_shared<ProfilingTracer>(inner_->GetTracer(instrumentation_name));
    tracers_.emplace(std::string(instrumentation_name), t);
    return t;
  }
  core::Status Shutdown(const core::Context& ctx) override { return inner_->Shutdown(ctx); }

 private:
  std::shared_ptr<TracerProvider> inner_;
  profiling::Mutex mu_;
  std::map<std::string, std::shared_ptr<Tracer>, std::less<>> tracers_;
};

}  // namespace

std::shared_ptr<TracerProvider> NewProfilingTracerProvider(std::shared_ptr<TracerProvider> inner) {
  return std::make_shared<ProfilingTracerProvider>(std::move(inner));
}

bool IsProfilingTracerProvider(const TracerProvider& provider) {
  return dynamic_cast<const ProfilingTracerProvider*>(&provider) != nullptr;
}

profiling::ThreadLabels ProfilingLabelsFromContext(const core::Context& ctx) {
  const profiling::ThreadLabels* l = ctx.Value(kLabelsKey);
  return l != nullptr ? *l : profiling::ThreadLabels{};
}

}  // namespace backend::tracing
