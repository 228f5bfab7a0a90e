#include "backend/callsetup.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "backend/callkeys/tenant.h"
#include "backend/errorsource.h"
#include "backend/log/log.h"
#include "backend/profiling/runtime/mutex.h"
#include "backend/tracing/grpc_server.h"
#include "backend/tracing/tracing.h"

namespace backend {
namespace {

constexpr std::string_view kTraceparentKey = "traceparent";

std::string ToString(grpc::string_ref s) { return std::string(s.data(), s.size()); }

log::Metadata MetadataOf(grpc::ServerContext* sc) {
  log::Metadata out;
  if (sc == nullptr) return out;
  for (const auto& [k, v] : sc->client_metadata()) out.emplace(ToString(k), ToString(v));
  return out;
}

core::Context WithContextualLogAttributes(const core::Context& ctx, const PluginContext& pc,
                                          const log::Metadata& md) {
  log::KeyValues kv{"pluginID", pc.PluginID};
  Endpoint endpoint = EndpointFromContext(ctx);
  if (!endpoint.IsEmpty()) {
    kv.push_back("endpoint");
    kv.push_back(endpoint.String());
  }
  tracing::SpanContext sc = tracing::SpanFromContext(ctx)->GetSpanContext();
  if (sc.HasTraceID()) {
    kv.push_back("traceID");
    kv.push_back(sc.TraceIDHex());
  }
  if (pc.DataSourceInstanceSettings) {
    kv.insert(kv.end(), {"dsName", pc.DataSourceInstanceSettings->Name, "dsUID",
                         pc.DataSourceInstanceSettings->UID});
    if (pc.User) kv.insert(kv.end(), {"uname", pc.User->Name});
  }
  log::KeyValues from_host = log::ContextualAttributesFromIncomingContext(md);
  kv.insert(kv.end(), from_host.begin(), from_host.end());
  return log::WithContextualAttributes(ctx, kv);
}

}  // namespace

// Asking gRPC whether a synchronous call was cancelled plucks the call's
// completion queue (a lock, a timed wait and a system call), while the HTTP
// client and other waits look at their context several times per fetch. So
// gRPC is asked at most once per kAskInterval, the first time one interval
// after the call started (a call that ends sooner never pays for it), and a
// cancellation, once seen, is kept. A call thus notices its cancellation
// within about kAskInterval, as Context::Wait notices cancel checks within
// its slices.
class CallScope::Liveness {
 public:
  static constexpr std::chrono::milliseconds kAskInterval{2};

  explicit Liveness(grpc::ServerContext* sc) : sc_(sc), next_ask_(Now() + Ticks(kAskInterval)) {}
  bool IsCancelled() {
    if (cancelled_.load(std::memory_order_acquire)) return true;
    const int64_t now = Now();
    if (now < next_ask_.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(mu_);
    if (sc_ == nullptr || sc_->IsCancelled()) {
      cancelled_.store(true, std::memory_order_release);
      return true;
    }
    next_ask_.store(now + Ticks(kAskInterval), std::memory_order_relaxed);
    return false;
  }
  void Detach() {
    std::lock_guard lock(mu_);
    sc_ = nullptr;
    cancelled_.store(true, std::memory_order_release);
  }

 private:
  template <typename D>
  static int64_t Ticks(D d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  static int64_t Now() { return Ticks(std::chrono::steady_clock::now().time_since_epoch()); }

  profiling::Mutex mu_;
  grpc::ServerContext* sc_;  // guarded by mu_
  std::atomic<bool> cancelled_{false};
  // Before this instant (steady clock, ns) gRPC is not asked again.
  std::atomic<int64_t> next_ask_;
};

CallScope::CallScope(grpc::ServerContext* sc) : live_(std::make_shared<Liveness>(sc)) {}

CallScope::~CallScope() { live_->Detach(); }

std::function<bool()> CallScope::CancelCheck() const {
  return [live = live_] { return live->IsCancelled(); };
}

core::Context SetupContext(grpc::ServerContext* sc, Endpoint endpoint,
                           std::function<bool()> is_cancelled) {
  // With tracing on, the call continues the server span (and the caller's
  // trace context) that the tracing interceptor opened.
  std::optional<core::Context> traced = tracing::ServerCallContext(sc);
  core::Context ctx = traced ? *traced : core::Context::Background();
  if (is_cancelled) ctx = ctx.WithCancelCheck(std::move(is_cancelled));
  if (sc != nullptr) {
    auto deadline = sc->deadline();
    if (deadline != std::chrono::system_clock::time_point::max()) {
      auto left = deadline - std::chrono::system_clock::now();
      ctx = ctx.WithDeadline(core::Context::Clock::now() +
                             std::chrono::duration_cast<core::Context::Clock::duration>(left));
    }
  }
  ctx = WithEndpoint(ctx, endpoint);
  if (sc == nullptr) return ctx;
  const auto& md = sc->client_metadata();
  if (auto it = md.find(kTenantIDMetadataKey); it != md.end() && !it->second.empty()) {
    ctx = WithTenantID(ctx, ToString(it->second));
  }
  // Without it, a W3C trace parent still gives the call's log records the
  // host's trace ID.
  if (auto it = md.find(std::string(kTraceparentKey)); !traced && it != md.end()) {
    if (std::optional<tracing::SpanContext> remote = tracing::ParseTraceparent(ToString(it->second))) {
      ctx = tracing::ContextWithRemoteSpanContext(ctx, *remote);
    }
  }
  return ctx;
}

core::Context SetupHandlerContext(const core::Context& ctx, grpc::ServerContext* sc,
                                  std::shared_ptr<const PluginContext> pc) {
  core::Context c = WithErrorSourceSlot(ctx);
  c = WithVantorConfig(c, pc->VantorConfig);
  c = WithPluginContext(c, pc);
  c = WithUser(c, pc->User);
  c = WithContextualLogAttributes(c, *pc, MetadataOf(sc));
  c = WithUserAgent(c, pc->UserAgent);
  return c;
}

}  // namespace backend
