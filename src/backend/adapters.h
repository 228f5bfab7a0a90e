// The service adapters: one gRPC service implementation per protocol service,
// between the wire and the handlers.
//
// Each call converts the wire request into its record, prepares the call
// context (callsetup.h), runs the handler inside the tracing, metrics,
// logging and error-source wrappers (handlerwrappers.h), and converts the
// answer back. Every RPC has a fault boundary: an exception escaping the
// handler or a conversion fails that call with status Unknown
// "panic triggered: <what>" and is logged with a stack trace.
//
// Adapters keep only their handler and are safe for concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "backend.grpc.pb.h"
#include "backend/convert.h"
#include "backend/handlers.h"
#include "backend/log/log.h"
#include "core/context.h"
#include "core/error.h"

namespace backend {

// The gRPC status a handler error ends its call with: the error's own gRPC
// code when it carries one, Canceled or DeadlineExceeded for the call
// context's cancellation or deadline, Unknown otherwise; the message is the
// error's text.
grpc::Status GrpcStatusFromError(const core::Error& err);

// Runs `body`; an escaping exception is logged as "panic triggered" with its
// stack and becomes status Unknown "panic triggered: <what>".
grpc::Status RecoverFaults(const log::Logger& logger, const std::function<grpc::Status()>& body);

// Replies are kept within `max_reply_bytes` (see ConvertToProtobuf): a query
// whose frames would make the reply larger fails alone.
class DataSDKAdapter final : public pluginv2::Data::Service {
 public:
  explicit DataSDKAdapter(std::shared_ptr<QueryDataHandler> handler,
                          log::LoggerPtr logger = log::Default(),
                          size_t max_reply_bytes = kMaxReplyBytes)
      : handler_(std::move(handler)), logger_(std::move(logger)), max_reply_bytes_(max_reply_bytes) {}
  grpc::Status QueryData(grpc::ServerContext* sc, const pluginv2::QueryDataRequest* req,
                         pluginv2::QueryDataResponse* resp) override;

 private:
  std::shared_ptr<QueryDataHandler> handler_;
  log::LoggerPtr logger_;
  size_t max_reply_bytes_;
};

class DiagnosticsSDKAdapter final : public pluginv2::Diagnostics::Service {
 public:
  using Gatherer = std::function<core::Result<std::string>()>;
  // `handler` may be null: health checks then answer OK at once.
  DiagnosticsSDKAdapter(Gatherer gatherer, std::shared_ptr<CheckHealthHandler> handler,
                        log::LoggerPtr logger = log::Default())
      : gatherer_(std::move(gatherer)), handler_(std::move(handler)), logger_(std::move(logger)) {}
  grpc::Status CheckHealth(grpc::ServerContext* sc, const pluginv2::CheckHealthRequest* req,
                           pluginv2::CheckHealthResponse* resp) override;
  grpc::Status CollectMetrics(grpc::ServerContext* sc, const pluginv2::CollectMetricsRequest* req,
                              pluginv2::CollectMetricsResponse* resp) override;

 private:
  Gatherer gatherer_;
  std::shared_ptr<CheckHealthHandler> handler_;
  log::LoggerPtr logger_;
};

class ResourceSDKAdapter final : public pluginv2::Resource::Service {
 public:
  explicit ResourceSDKAdapter(std::shared_ptr<CallResourceHandler> handler,
                              log::LoggerPtr logger = log::Default())
      : handler_(std::move(handler)), logger_(std::move(logger)) {}
  grpc::Status CallResource(grpc::ServerContext* sc, const pluginv2::CallResourceRequest* req,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override;

 private:
  std::shared_ptr<CallResourceHandler> handler_;
  log::LoggerPtr logger_;
};

class StreamSDKAdapter final : public pluginv2::Stream::Service {
 public:
  explicit StreamSDKAdapter(std::shared_ptr<StreamHandler> handler,
                            log::LoggerPtr logger = log::Default())
      : handler_(std::move(handler)), logger_(std::move(logger)) {}
  grpc::Status SubscribeStream(grpc::ServerContext* sc, const pluginv2::SubscribeStreamRequest* req,
                               pluginv2::SubscribeStreamResponse* resp) override;
  grpc::Status PublishStream(grpc::ServerContext* sc, const pluginv2::PublishStreamRequest* req,
                             pluginv2::PublishStreamResponse* resp) override;
  grpc::Status RunStream(grpc::ServerContext* sc, const pluginv2::RunStreamRequest* req,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override;

 private:
  std::shared_ptr<StreamHandler> handler_;
  log::LoggerPtr logger_;
};

class AdmissionSDKAdapter final : public pluginv2::AdmissionControl::Service {
 public:
  explicit AdmissionSDKAdapter(std::shared_ptr<AdmissionHandler> handler,
                               log::LoggerPtr logger = log::Default())
      : handler_(std::move(handler)), logger_(std::move(logger)) {}
  grpc::Status ValidateAdmission(grpc::ServerContext* sc, const pluginv2::AdmissionRequest* req,
                                 pluginv2::ValidationResponse* resp) override;
  grpc::Status MutateAdmission(grpc::ServerContext* sc, const pluginv2::AdmissionRequest* req,
                               pluginv2::MutationResponse* resp) override;

 private:
  std::shared_ptr<AdmissionHandler> handler_;
  log::LoggerPtr logger_;
};

class ConversionSDKAdapter final : public pluginv2::ResourceConversion::Service {
 public:
  explicit ConversionSDKAdapter(std::shared_ptr<ConversionHandler> handler,
                                log::LoggerPtr logger = log::Default())
      : handler_(std::move(handler)), logger_(std::move(logger)) {}
  grpc::Status ConvertObjects(grpc::ServerContext* sc, const pluginv2::ConversionRequest* req,
                              pluginv2::ConversionResponse* resp) override;

 private:
  std::shared_ptr<ConversionHandler> handler_;
  log::LoggerPtr logger_;
};

}  // namespace backend
