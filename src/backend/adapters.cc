/*
 * Turns incoming gRPC plugin calls into calls on the plugin's own handlers and turns the outcome
 * back into a gRPC reply or status. Every service method runs its body inside RecoverFaults, so an
 * exception thrown there ends as a status and does not reach gRPC. Calls that run a handler go
 * through the same stages in a fixed order: call scope, context for the endpoint, request record,
 * handler context, then WrapHandler around the handler itself. Calls with one reply share
 * UnaryCall for this, while queries and the two streaming calls spell the stages out because they
 * classify or send their results differently. Handler errors leave through GrpcStatusFromError.
 */
#include "backend/adapters.h"

#include <string>
#include <vector>

#include "backend/callsetup.h"
#include "backend/convert.h"
#include "backend/errorsource.h"
#include "backend/fault.h"
#include "backend/forwardedheaders.h"
#include "backend/handlerwrappers.h"
#include "backend/log/log.h"

namespace backend {
namespace {

// An ordinary handler step's status: by the error alone.
StepResult OrdinaryStep(std::optional<core::Error> err) {
  // Computed before err is moved into the result, because the move would leave nothing reliable to
  // classify.
  RequestStatus status = RequestStatusFromError(err);
  return StepResult{status, std::move(err)};
}

// The request status and source of a query call, from the handler's error and
// the per-query errors of its response.
StepResult ClassifyQueryData(const core::Context& ctx, const std::optional<QueryDataResponse>& resp,
                             const std::optional<core::Error>& handler_err) {
  // Without per-query results there is nothing to weigh, so the handler's error alone decides.
  if (!resp || resp->Responses.empty()) return OrdinaryStep(handler_err);
  // A cancelled handler outranks whatever the individual queries report. The step carries the
  // cancelled status but no error.
  if (handler_err && IsCancelledError(*handler_err)) return StepResult{RequestStatus::kCancelled, {}};

  bool any_cancelled = false, any_plugin = false, any_downstream = false;
  // The flags are gathered over all responses first, so the outcome does not depend on their
  // order. A cancelled query also sets the plugin or downstream flag, which is why cancellation is
  // tested first below.
  for (const auto& [ref, r] : resp->Responses) {
    if (!r.Error) continue;
    if (IsCancelledError(*r.Error)) any_cancelled = true;
    if (r.ErrorSource.IsDownstream()) {
      any_downstream = true;
    } else {
      any_plugin = true;
    }
  }
  // Responses exist but none holds an error, so the call is judged like an ordinary step.
  if (!any_cancelled && !any_plugin && !any_downstream) return OrdinaryStep(handler_err);

  RequestStatus status = any_cancelled ? RequestStatus::kCancelled : RequestStatus::kError;
  // One plugin error is enough to make the whole call a plugin failure, unless a query was
  // cancelled. For example, one downstream and one plugin error give kError with the plugin
  // source; a cancelled query next to a plugin error gives kCancelled with the downstream source.
  ErrorSource source = (any_cancelled || !any_plugin) ? ErrorSource::Downstream() : ErrorSource::Plugin();
  core::Status set = WithErrorSource(ctx, source);
  // Failed queries are not a failed step: their errors stay inside the response, and with no step
  // error the caller can go on to deliver it.
  if (set) return StepResult{status, std::nullopt};
  std::vector<core::Error> parts;
  // Only a failure to record the source reaches this point. The handler's error, if there is one,
  // is joined in front so that it is not lost behind the second failure.
  if (handler_err) parts.push_back(*handler_err);
  parts.push_back(set.error());
  core::Error joined = *core::Join(std::move(parts));
  const char* format = source.IsPlugin() ? "failed to set plugin status source: %w"
                                         : "failed to set downstream status source: %w";
  return StepResult{RequestStatus::kError, core::Errorf(format, joined)};
}

// Moves the response out of the optional, or throws a Fault when it is empty. It must therefore
// run inside RecoverFaults, which turns a missing health result into "panic triggered: check
// health handler returned neither a response nor an error".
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
  // Declared first so that it is destroyed last: the context built from its cancel check is used
  // until the handler and the reply conversion are done.
  CallScope scope(sc);
  core::Context ctx = SetupContext(sc, endpoint, scope.CancelCheck());
  auto record = std::make_shared<Record>(convert());
  // Aliasing pointer: it points at the PluginContext member but shares ownership of the whole
  // record, so a holder of pc keeps the record alive without a copy.
  std::shared_ptr<const PluginContext> pc(record, &record->PluginContext);
  ctx = SetupHandlerContext(ctx, sc, pc);
  std::optional<Resp> response;
  StepResult r = WrapHandler(ctx, *pc, [&](const core::Context& c) {
    // The handler sees the context WrapHandler passes in, not the outer ctx. The response is moved
    // to the outer variable because the step result has room only for status and error.
    HandlerResult<Resp> hr = call(c, *record);
    response = std::move(hr.response);
    return OrdinaryStep(std::move(hr.error));
  }, logger);
  // The error is tested before the response, so a handler that fails without a response reports
  // its own error and not a Fault. If it returns both, the response is dropped.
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
    // Write returns false once the stream can take no more messages. The handler gets this as an
    // ordinary error and can stop producing.
    if (!w_->Write(msg)) return core::Fail(core::Error("send resource response: the stream is closed"));
    return {};
  }

 private:
  // Borrowed from the running call, so the sender must not be used after that call returns.
  grpc::ServerWriter<pluginv2::CallResourceResponse>* w_;
};

}  // namespace

// The tests run from most to least specific: a gRPC code carried by the error wins even if the
// error also counts as cancelled, then cancellation, then deadline, and everything else becomes
// UNKNOWN. The error text is kept in each case.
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

// Returns the body's status untouched when nothing is thrown. Otherwise the message goes both to
// the log and into an UNKNOWN status, while the stack goes to the log only.
grpc::Status RecoverFaults(const log::Logger& logger, const std::function<grpc::Status()>& body) {
  std::string what, stack;
  try {
    return body();
  } catch (const Fault& f) {
    what = f.what();
    // A Fault brings its own stack. For other exceptions the throwing frames are already unwound,
    // so CurrentStack can only show where the exception was caught.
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

// ---------------------------------------------------------------- data

grpc::Status DataSDKAdapter::QueryData(grpc::ServerContext* sc,
                                       const pluginv2::QueryDataRequest* req,
                                       pluginv2::QueryDataResponse* resp) {
  // Written out instead of using UnaryCall because the step must encode the reply and weigh
  // per-query errors before it reports its status.
  return RecoverFaults(*logger_, [&] {
    CallScope scope(sc);
    core::Context ctx = SetupContext(sc, kEndpointQueryData, scope.CancelCheck());
    auto record = std::make_shared<QueryDataRequest>(ConvertFromProtobuf::QueryDataRequest(*req));
    std::shared_ptr<const PluginContext> pc(record, &record->PluginContext);
    ctx = SetupHandlerContext(ctx, sc, pc);
    std::optional<QueryDataResponse> response;
    // Stays successful if the handler gives no response; that case is caught by RequireResponse
    // further down.
    core::Status converted;
    StepResult r = WrapHandler(ctx, *pc, [&](const core::Context& c) {
      core::Context hc = WithHeaderMiddleware(c, record->GetHTTPHeaders());
      HandlerResult<QueryDataResponse> hr = handler_->QueryData(hc, *record);
      response = std::move(hr.response);
      // Encoded before the call is classified: a query that fails because
      // the reply would be too large counts like any other failed query.
      if (response) converted = ConvertToProtobuf::QueryDataResponse(*response, resp, max_reply_bytes_);
      // Classified with c and not hc, so the error source is recorded on the context that
      // WrapHandler supplied.
      return ClassifyQueryData(c, response, hr.error);
    }, *logger_);
    if (r.error) return GrpcStatusFromError(*r.error);
    // Called only for its check; the returned value is discarded, since resp was already filled
    // inside the step. The response must not be read after this.
    RequireResponse(response, "query data");
    // Checked last, so a handler error or a missing response takes precedence over an encoding
    // failure.
    if (!converted) return GrpcStatusFromError(converted.error());
    return grpc::Status::OK;
  });
}

// ---------------------------------------------------------------- diagnostics

grpc::Status DiagnosticsSDKAdapter::CheckHealth(grpc::ServerContext* sc,
                                                const pluginv2::CheckHealthRequest* req,
                                                pluginv2::CheckHealthResponse* resp) {
  return RecoverFaults(*logger_, [&] {
    // A plugin without a health handler reports itself healthy, and no context or wrapper is set
    // up for the call.
    if (!handler_) {
      resp->set_status(pluginv2::CheckHealthResponse::OK);
      return grpc::Status::OK;
    }
    return UnaryCall<CheckHealthRequest, CheckHealthResult>(
        *logger_, sc, kEndpointCheckHealth, [&] { return ConvertFromProtobuf::CheckHealthRequest(*req); },
        [&](const core::Context& c, const CheckHealthRequest& r) {
          return handler_->CheckHealth(WithHeaderMiddleware(c, r.GetHTTPHeaders()), r);
        },
        [&](const CheckHealthResult& result) { ConvertToProtobuf::CheckHealthResponse(result, resp); },
        "check health");
  });
}

// Takes no part in the handler stages: the request and server context are ignored, and the text
// from gatherer_ is the whole reply. A gathering error becomes the call's status.
grpc::Status DiagnosticsSDKAdapter::CollectMetrics(grpc::ServerContext*,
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

grpc::Status ResourceSDKAdapter::CallResource(
    grpc::ServerContext* sc, const pluginv2::CallResourceRequest* req,
    grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) {
  return RecoverFaults(*logger_, [&] {
    // A missing handler is answered in band: one response with code 501 goes out on the stream and
    // the call itself ends with OK, unlike the stream service, which answers UNIMPLEMENTED.
    if (!handler_) {
      pluginv2::CallResourceResponse msg;
      msg.set_code(501);
      writer->Write(msg);
      return grpc::Status::OK;
    }
    CallScope scope(sc);
    core::Context ctx = SetupContext(sc, kEndpointCallResource, scope.CancelCheck());
    auto record =
        std::make_shared<CallResourceRequest>(ConvertFromProtobuf::CallResourceRequest(*req));
    std::shared_ptr<const PluginContext> pc(record, &record->PluginContext);
    ctx = SetupHandlerContext(ctx, sc, pc);
    // Lives on this call's stack, so the handler may use it only until CallResource returns.
    StreamResponseSender sender(writer);
    StepResult r = WrapHandler(ctx, *pc, [&](const core::Context& c) {
      core::Context hc = WithHeaderMiddleware(c, record->GetHTTPHeaders());
      core::Status s = handler_->CallResource(hc, *record, sender);
      return OrdinaryStep(s ? std::nullopt : std::optional<core::Error>(s.error()));
    }, *logger_);
    // Responses sent before the handler failed have already been written; the error can only show
    // in the final status.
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

grpc::Status StreamSDKAdapter::SubscribeStream(grpc::ServerContext* sc,
                                               const pluginv2::SubscribeStreamRequest* req,
                                               pluginv2::SubscribeStreamResponse* resp) {
  return RecoverFaults(*logger_, [&] {
    // Tested before any scope or context is created, so an absent handler never passes through
    // WrapHandler.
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

// Follows the same path as SubscribeStream. Neither adds the header middleware that query, health
// and resource calls put on the handler's context.
grpc::Status StreamSDKAdapter::PublishStream(grpc::ServerContext* sc,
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

grpc::Status StreamSDKAdapter::RunStream(grpc::ServerContext* sc,
                                         const pluginv2::RunStreamRequest* req,
                                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) {
  return RecoverFaults(*logger_, [&] {
    if (!handler_) return NotImplemented();
    CallScope scope(sc);
    core::Context ctx = SetupContext(sc, kEndpointRunStream, scope.CancelCheck());
    auto record = std::make_shared<RunStreamRequest>(ConvertFromProtobuf::RunStreamRequest(*req));
    std::shared_ptr<const PluginContext> pc(record, &record->PluginContext);
    ctx = SetupHandlerContext(ctx, sc, pc);
    // The lambda copies the writer pointer, not the stream, so packets can be sent only while this
    // call is running. Each packet is converted into a fresh message, and a refused write comes
    // back to the handler as an error.
    StreamSender sender([writer](const StreamPacket& p) -> core::Status {
      pluginv2::StreamPacket msg;
      ConvertToProtobuf::StreamPacket(p, &msg);
      if (!writer->Write(msg)) return core::Fail("send stream packet: the stream is closed");
      return {};
    });
    // The call stays open for as long as the handler's RunStream runs; its return value then
    // decides the final status.
    StepResult r = WrapHandler(ctx, *pc, [&](const core::Context& c) {
      core::Status s = handler_->RunStream(c, *record, sender);
      return OrdinaryStep(s ? std::nullopt : std::optional<core::Error>(s.error()));
    }, *logger_);
    if (r.error) return GrpcStatusFromError(*r.error);
    return grpc::Status::OK;
  });
}

// ---------------------------------------------------------------- admission

grpc::Status AdmissionSDKAdapter::ValidateAdmission(grpc::ServerContext* sc,
                                                    const pluginv2::AdmissionRequest* req,
                                                    pluginv2::ValidationResponse* resp) {
  // Has no fallback reply for an absent handler, so the adapter needs one to be set. The same
  // holds for the mutation and conversion calls.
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

grpc::Status AdmissionSDKAdapter::MutateAdmission(grpc::ServerContext* sc,
                                                  const pluginv2::AdmissionRequest* req,
                                                  pluginv2::MutationResponse* resp) {
  return RecoverFaults(*logger_, [&] {
    // Takes the same record type as validation; the endpoint, the handler method and the response
    // type tell the two apart.
    return UnaryCall<AdmissionRequest, MutationResponse>(
        *logger_, sc, kEndpointMutateAdmission, [&] { return ConvertFromProtobuf::AdmissionRequest(*req); },
        [&](const core::Context& c, const AdmissionRequest& r) {
          return handler_->MutateAdmission(c, r);
        },
        [&](const MutationResponse& r) { ConvertToProtobuf::MutationResponse(r, resp); },
        "mutate admission");
  });
}

grpc::Status ConversionSDKAdapter::ConvertObjects(grpc::ServerContext* sc,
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
