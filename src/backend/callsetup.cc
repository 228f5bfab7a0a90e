#include "backend/callsetup.h"

#include <chrono>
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

class CallScope::Liveness {
 public:
  explicit Liveness(grpc::ServerContext* sc) : sc_(sc) {}
  bool IsCancelled() {
    std::lock_guard lock(mu_);
    return sc_ == nullptr || sc_->IsCancelled();
  }
  void Detach() {
    std::lock_guard lock(mu_);
    sc_ = nullptr;
  }

 private:
  profiling::Mutex mu_;
  grpc::ServerContext* sc_;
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
