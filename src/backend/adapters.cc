#include "backend/adapters.h"

#include <chrono>
#include <mutex>

#include "backend/callkeys/tenant.h"
#include "backend/convert.h"
#include "backend/errorsource.h"
#include "backend/fault.h"
#include "backend/forwardedheaders.h"
#include "backend/httpclient/contextual_middleware.h"
#include "backend/metrics/defaults.h"
#include "backend/log/log.h"
#include "backend/tracing/grpc_server.h"
#include "backend/tracing/tracing.h"
#include "backend/vantorcfg.h"

namespace backend {
namespace {

constexpr std::string_view kTraceparentKey = "traceparent";

// The cancellation check of a call's context reads the gRPC server context,
// which lives only as long as the RPC. A handler may keep the context longer
// (an instance factory, a timer), so the check goes through this cell, which
// the RPC detaches when it returns; a detached call counts as cancelled.
class CallLiveness {
 public:
  explicit CallLiveness(grpc::ServerContext* sc) : sc_(sc) {}
  bool IsCancelled() {
    std::lock_guard lock(mu_);
    return sc_ == nullptr || sc_->IsCancelled();
  }
  void Detach() {
    std::lock_guard lock(mu_);
    sc_ = nullptr;
  }

 private:
  std::mutex mu_;
  grpc::ServerContext* sc_;
};

// Owns the liveness cell of one RPC and detaches it when the RPC returns.
class CallScope {
 public:
  explicit CallScope(grpc::ServerContext* sc) : live_(std::make_shared<CallLiveness>(sc)) {}
  ~CallScope() { live_->Detach(); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  std::function<bool()> CancelCheck() const {
    return [live = live_] { return live->IsCancelled(); };
  }

 private:
  std::shared_ptr<CallLiveness> live_;
};

std::string ToString(grpc::string_ref s) { return std::string(s.data(), s.size()); }

log::Metadata MetadataOf(grpc::ServerContext* sc) {
  log::Metadata out;
  if (sc == nullptr) return out;
  for (const auto& [k, v] : sc->client_metadata()) out.emplace(ToString(k), ToString(v));
  return out;
}

core::Context withContextualLogAttributes(const core::Context& ctx, const PluginContext& pc,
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

// An ordinary handler step's status: by the error alone.
StepResult OrdinaryStep(std::optional<core::Error> err) {
  RequestStatus status = RequestStatusFromError(err);
  return StepResult{status, std::move(err)};
}

// The request status and source of a query call, from the handler's error and
// the per-query errors of its response.
StepResult ClassifyQueryData(const core::Context& ctx, const std::optional<QueryDataResponse>& resp,
                             const std::optional<core::Error>& handler_err) {
  if (!resp || resp->Responses.empty()) return OrdinaryStep(handler_err);
  if (handler_err && isCancelledError(*handler_err)) return StepResult{RequestStatus::kCancelled, {}};

  bool any_cancelled = false, any_plugin = false, any_downstream = false;
  for (const auto& [ref, r] : resp->Responses) {
    if (!r.Error) continue;
    if (isCancelledError(*r.Error)) any_cancelled = true;
    if (r.ErrorSource.IsDownstream()) {
      any_downstream = true;
    } else {
      any_plugin = true;
    }
  }
  if (!any_cancelled && !any_plugin && !any_downstream) return OrdinaryStep(handler_err);

  RequestStatus status = any_cancelled ? RequestStatus::kCancelled : RequestStatus::kError;
  ErrorSource source = (any_cancelled || !any_plugin) ? ErrorSource::Downstream() : ErrorSource::Plugin();
  core::Status set = WithErrorSource(ctx, source);
  if (set) return StepResult{status, std::nullopt};
  std::vector<core::Error> parts;
  if (handler_err) parts.push_back(*handler_err);
  parts.push_back(set.error());
  core::Error joined = *core::Join(std::move(parts));
  const char* format = source.IsPlugin() ? "failed to set plugin status source: %w"
                                         : "failed to set downstream status source: %w";
  return StepResult{RequestStatus::kError, core::Errorf(format, joined)};
}

template <typename Resp>
Resp RequireResponse(std::optional<Resp>& r, const char* what) {
  if (!r) throw Fault(std::string(what) + " handler returned neither a response nor an error");
  return std::move(*r);
}

// The common path of a call whose handler answers one response: context,
// conversion, wrapped handler, status. `convert` turns the wire request into
// the record; `call` runs the handler; `write` converts the response.
template <typename Record, typename Resp, typename Convert, typename Call, typename Write>
grpc::Status UnaryCall(const log::Logger& logger, grpc::ServerContext* sc, Endpoint endpoint,
                       Convert convert, Call call, Write write, const char* what) {
  CallScope scope(sc);
  core::Context ctx = setupContext(sc, endpoint, scope.CancelCheck());
  auto record = std::make_shared<Record>(convert());
  std::shared_ptr<const PluginContext> pc(record, &record->PluginContext);
  ctx = setupHandlerContext(ctx, sc, pc);
  std::optional<Resp> response;
  StepResult r = wrapHandler(ctx, *pc, [&](const core::Context& c) {
    HandlerResult<Resp> hr = call(c, *record);
    response = std::move(hr.response);
    return OrdinaryStep(std::move(hr.error));
  }, logger);
  if (r.error) return GrpcStatusFromError(*r.error);
  write(RequireResponse(response, what));
  return grpc::Status::OK;
}

// Sends resource responses on the call's stream as they come.
class StreamResponseSender final : public CallResourceResponseSender {
 public:
  explicit StreamResponseSender(grpc::ServerWriter<pluginv2::CallResourceResponse>* w) : w_(w) {}
  core::Status Send(const CallResourceResponse& response) override {
    pluginv2::CallResourceResponse msg;
    ConvertToProtobuf::CallResourceResponse(response, &msg);
    if (!w_->Write(msg)) return core::Fail(core::Error("send resource response: the stream is closed"));
    return {};
  }

 private:
  grpc::ServerWriter<pluginv2::CallResourceResponse>* w_;
};

}  // namespace

grpc::Status GrpcStatusFromError(const core::Error& err) {
  if (std::optional<int> code = core::GrpcCode(err)) {
    return grpc::Status(static_cast<grpc::StatusCode>(*code), err.Text());
  }
  if (core::Is(err, core::ErrCanceled())) return grpc::Status(grpc::StatusCode::CANCELLED, err.Text());
  if (core::Is(err, core::ErrDeadlineExceeded())) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, err.Text());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Text());
}

grpc::Status RecoverFaults(const log::Logger& logger, const std::function<grpc::Status()>& body) {
  std::string what, stack;
  try {
    return body();
  } catch (const Fault& f) {
    what = f.what();
    stack = f.Stack();
  } catch (const std::exception& e) {
    what = e.what();
    stack = CurrentStack();
  } catch (...) {
    what = "unknown exception";
    stack = CurrentStack();
  }
  logger.Error("panic triggered", {"error", what, "stack", stack});
  return grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: " + what);
}

core::Context setupContext(grpc::ServerContext* sc, Endpoint endpoint,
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

core::Context setupHandlerContext(const core::Context& ctx, grpc::ServerContext* sc,
                                  std::shared_ptr<const PluginContext> pc) {
  core::Context c = WithErrorSourceSlot(ctx);
  c = WithVantorConfig(c, pc->VantorConfig);
  c = WithPluginContext(c, pc);
  c = WithUser(c, pc->User);
  c = withContextualLogAttributes(c, *pc, MetadataOf(sc));
  c = WithUserAgent(c, pc->UserAgent);
  return c;
}

StepResult wrapHandler(const core::Context& ctx, const PluginContext& pc, const HandlerStep& step,
                       const log::Logger& logger) {
  const Endpoint endpoint = EndpointFromContext(ctx);

  // Tracing, outermost: it sees the final status and source.
  std::vector<tracing::Attribute> attrs{{"plugin_id", pc.PluginID}, {"org_id", int64_t{pc.OrgID}}};
  if (pc.DataSourceInstanceSettings) {
    attrs.push_back({"datasource_name", pc.DataSourceInstanceSettings->Name});
    attrs.push_back({"datasource_uid", pc.DataSourceInstanceSettings->UID});
  }
  if (pc.User) attrs.push_back({"user", pc.User->Name});
  auto [span_ctx, span] =
      tracing::DefaultTracer()->Start(ctx, "sdk." + endpoint.String(), std::move(attrs));
  struct EndSpan {
    tracing::Span& s;
    ~EndSpan() { s.End(); }
  } end_span{*span};

  // Metrics: the counter is registered before the first call runs.
  metrics::RequestCounter();

  // Logging around the error-source step.
  auto start = std::chrono::steady_clock::now();
  StepResult r = step(span_ctx);
  if (r.error && IsDownstreamError(*r.error)) {
    if (core::Status set = WithDownstreamErrorSource(span_ctx); !set) {
      core::Error joined = core::Join(set.error(), *r.error);
      r = StepResult{RequestStatus::kError,
                     core::Errorf("failed to set downstream status source: %w", joined)};
    }
  }
  core::Duration elapsed =
      std::chrono::duration_cast<core::Duration>(std::chrono::steady_clock::now() - start);
  ErrorSource source = ErrorSourceFromContext(span_ctx);
  log::KeyValues kv{"status", std::string(RequestStatusText(r.status)), "duration",
                    core::DurationText(elapsed)};
  if (r.error) kv.insert(kv.end(), {"error", *r.error});
  kv.insert(kv.end(), {"statusSource", source.String()});
  logger.FromContext(span_ctx)->Log(
      r.status == RequestStatus::kError ? log::Level::kError : log::Level::kDebug,
      "Plugin Request Completed", kv);

  metrics::CountRequest(endpoint.View(), RequestStatusText(r.status), source.String());

  span->SetAttribute("request_status", std::string(RequestStatusText(r.status)));
  span->SetAttribute("status_source", source.String());
  if (r.error) tracing::Error(*span, *r.error);
  return r;
}

core::Context withHeaderMiddleware(const core::Context& ctx, const core::HttpHeader& headers) {
  if (headers.empty()) return ctx;
  return httpclient::WithContextualMiddleware(
      ctx, {ForwardedHeadersMiddleware(std::make_shared<const core::HttpHeader>(headers))});
}

// ---------------------------------------------------------------- data

grpc::Status dataSDKAdapter::QueryData(grpc::ServerContext* sc,
                                       const pluginv2::QueryDataRequest* req,
                                       pluginv2::QueryDataResponse* resp) {
  return RecoverFaults(*logger_, [&] {
    CallScope scope(sc);
    core::Context ctx = setupContext(sc, kEndpointQueryData, scope.CancelCheck());
    auto record = std::make_shared<QueryDataRequest>(ConvertFromProtobuf::QueryDataRequest(*req));
    std::shared_ptr<const PluginContext> pc(record, &record->PluginContext);
    ctx = setupHandlerContext(ctx, sc, pc);
    std::optional<QueryDataResponse> response;
    core::Status converted;
    StepResult r = wrapHandler(ctx, *pc, [&](const core::Context& c) {
      core::Context hc = withHeaderMiddleware(c, record->GetHTTPHeaders());
      HandlerResult<QueryDataResponse> hr = handler_->QueryData(hc, *record);
      response = std::move(hr.response);
      // Encoded before the call is classified: a query that fails because
      // the reply would be too large counts like any other failed query.
      if (response) converted = ConvertToProtobuf::QueryDataResponse(*response, resp, max_reply_bytes_);
      return ClassifyQueryData(c, response, hr.error);
    }, *logger_);
    if (r.error) return GrpcStatusFromError(*r.error);
    RequireResponse(response, "query data");
    if (!converted) return GrpcStatusFromError(converted.error());
    return grpc::Status::OK;
  });
}

// ---------------------------------------------------------------- diagnostics

grpc::Status diagnosticsSDKAdapter::CheckHealth(grpc::ServerContext* sc,
                                                const pluginv2::CheckHealthRequest* req,
                                                pluginv2::CheckHealthResponse* resp) {
  return RecoverFaults(*logger_, [&] {
    if (!handler_) {
      resp->set_status(pluginv2::CheckHealthResponse::OK);
      return grpc::Status::OK;
    }
    return UnaryCall<CheckHealthRequest, CheckHealthResult>(
        *logger_, sc, kEndpointCheckHealth, [&] { return ConvertFromProtobuf::CheckHealthRequest(*req); },
        [&](const core::Context& c, const CheckHealthRequest& r) {
          return handler_->CheckHealth(withHeaderMiddleware(c, r.GetHTTPHeaders()), r);
        },
        [&](const CheckHealthResult& result) { ConvertToProtobuf::CheckHealthResponse(result, resp); },
        "check health");
  });
}

grpc::Status diagnosticsSDKAdapter::CollectMetrics(grpc::ServerContext*,
                                                   const pluginv2::CollectMetricsRequest*,
                                                   pluginv2::CollectMetricsResponse* resp) {
  return RecoverFaults(*logger_, [&] {
    core::Result<std::string> text = gatherer_();
    if (!text) return GrpcStatusFromError(text.error());
    ConvertToProtobuf::CollectMetricsResult(CollectMetricsResult{std::move(*text)}, resp);
    return grpc::Status::OK;
  });
}

// ---------------------------------------------------------------- resource

grpc::Status resourceSDKAdapter::CallResource(
    grpc::ServerContext* sc, const pluginv2::CallResourceRequest* req,
    grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) {
  return RecoverFaults(*logger_, [&] {
    if (!handler_) {
      pluginv2::CallResourceResponse msg;
      msg.set_code(501);
      writer->Write(msg);
      return grpc::Status::OK;
    }
    CallScope scope(sc);
    core::Context ctx = setupContext(sc, kEndpointCallResource, scope.CancelCheck());
    auto record =
        std::make_shared<CallResourceRequest>(ConvertFromProtobuf::CallResourceRequest(*req));
    std::shared_ptr<const PluginContext> pc(record, &record->PluginContext);
    ctx = setupHandlerContext(ctx, sc, pc);
    StreamResponseSender sender(writer);
    StepResult r = wrapHandler(ctx, *pc, [&](const core::Context& c) {
      core::Context hc = withHeaderMiddleware(c, record->GetHTTPHeaders());
      core::Status s = handler_->CallResource(hc, *record, sender);
      return OrdinaryStep(s ? std::nullopt : std::optional<core::Error>(s.error()));
    }, *logger_);
    if (r.error) return GrpcStatusFromError(*r.error);
    return grpc::Status::OK;
  });
}

// ---------------------------------------------------------------- stream

namespace {
grpc::Status NotImplemented() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented");
}
}  // namespace

grpc::Status streamSDKAdapter::SubscribeStream(grpc::ServerContext* sc,
                                               const pluginv2::SubscribeStreamRequest* req,
                                               pluginv2::SubscribeStreamResponse* resp) {
  return RecoverFaults(*logger_, [&] {
    if (!handler_) return NotImplemented();
    return UnaryCall<SubscribeStreamRequest, SubscribeStreamResponse>(
        *logger_, sc, kEndpointSubscribeStream,
        [&] { return ConvertFromProtobuf::SubscribeStreamRequest(*req); },
        [&](const core::Context& c, const SubscribeStreamRequest& r) {
          return handler_->SubscribeStream(c, r);
        },
        [&](const SubscribeStreamResponse& r) { ConvertToProtobuf::SubscribeStreamResponse(r, resp); },
        "subscribe stream");
  });
}

grpc::Status streamSDKAdapter::PublishStream(grpc::ServerContext* sc,
                                             const pluginv2::PublishStreamRequest* req,
                                             pluginv2::PublishStreamResponse* resp) {
  return RecoverFaults(*logger_, [&] {
    if (!handler_) return NotImplemented();
    return UnaryCall<PublishStreamRequest, PublishStreamResponse>(
        *logger_, sc, kEndpointPublishStream, [&] { return ConvertFromProtobuf::PublishStreamRequest(*req); },
        [&](const core::Context& c, const PublishStreamRequest& r) {
          return handler_->PublishStream(c, r);
        },
        [&](const PublishStreamResponse& r) { ConvertToProtobuf::PublishStreamResponse(r, resp); },
        "publish stream");
  });
}

grpc::Status streamSDKAdapter::RunStream(grpc::ServerContext* sc,
                                         const pluginv2::RunStreamRequest* req,
                                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) {
  return RecoverFaults(*logger_, [&] {
    if (!handler_) return NotImplemented();
    CallScope scope(sc);
    core::Context ctx = setupContext(sc, kEndpointRunStream, scope.CancelCheck());
    auto record = std::make_shared<RunStreamRequest>(ConvertFromProtobuf::RunStreamRequest(*req));
    std::shared_ptr<const PluginContext> pc(record, &record->PluginContext);
    ctx = setupHandlerContext(ctx, sc, pc);
    StreamSender sender([writer](const StreamPacket& p) -> core::Status {
      pluginv2::StreamPacket msg;
      ConvertToProtobuf::StreamPacket(p, &msg);
      if (!writer->Write(msg)) return core::Fail("send stream packet: the stream is closed");
      return {};
    });
    StepResult r = wrapHandler(ctx, *pc, [&](const core::Context& c) {
      core::Status s = handler_->RunStream(c, *record, sender);
      return OrdinaryStep(s ? std::nullopt : std::optional<core::Error>(s.error()));
    }, *logger_);
    if (r.error) return GrpcStatusFromError(*r.error);
    return grpc::Status::OK;
  });
}

// ---------------------------------------------------------------- admission

grpc::Status admissionSDKAdapter::ValidateAdmission(grpc::ServerContext* sc,
                                                    const pluginv2::AdmissionRequest* req,
                                                    pluginv2::ValidationResponse* resp) {
  return RecoverFaults(*logger_, [&] {
    return UnaryCall<AdmissionRequest, ValidationResponse>(
        *logger_, sc, kEndpointValidateAdmission, [&] { return ConvertFromProtobuf::AdmissionRequest(*req); },
        [&](const core::Context& c, const AdmissionRequest& r) {
          return handler_->ValidateAdmission(c, r);
        },
        [&](const ValidationResponse& r) { ConvertToProtobuf::ValidationResponse(r, resp); },
        "validate admission");
  });
}

grpc::Status admissionSDKAdapter::MutateAdmission(grpc::ServerContext* sc,
                                                  const pluginv2::AdmissionRequest* req,
                                                  pluginv2::MutationResponse* resp) {
  return RecoverFaults(*logger_, [&] {
    return UnaryCall<AdmissionRequest, MutationResponse>(
        *logger_, sc, kEndpointMutateAdmission, [&] { return ConvertFromProtobuf::AdmissionRequest(*req); },
        [&](const core::Context& c, const AdmissionRequest& r) {
          return handler_->MutateAdmission(c, r);
        },
        [&](const MutationResponse& r) { ConvertToProtobuf::MutationResponse(r, resp); },
        "mutate admission");
  });
}

grpc::Status conversionSDKAdapter::ConvertObjects(grpc::ServerContext* sc,
                                                  const pluginv2::ConversionRequest* req,
                                                  pluginv2::ConversionResponse* resp) {
  return RecoverFaults(*logger_, [&] {
    return UnaryCall<ConversionRequest, ConversionResponse>(
        *logger_, sc, kEndpointConvertObject, [&] { return ConvertFromProtobuf::ConversionRequest(*req); },
        [&](const core::Context& c, const ConversionRequest& r) {
          return handler_->ConvertObjects(c, r);
        },
        [&](const ConversionResponse& r) { ConvertToProtobuf::ConversionResponse(r, resp); },
        "convert objects");
  });
}

}  // namespace backend
