// The standard gRPC health service (grpc.health.v1.Health) of the plugin's
// server, answered on the server's own threads.
//
// gRPC's built-in health service is written for the callback API, and a
// server with a callback service gets a completion queue whose pool of
// threads (half the CPUs) polls the server's connections beside the threads
// that run calls: each incoming call then wakes several threads that have
// nothing to do with it, which costs more CPU than the call itself on a 1 KB
// query. This service is synchronous like the rest, so the pool never
// starts. It behaves as the built-in one: Check answers NOT_FOUND for a
// service it does not know; Watch sends the status at once (SERVICE_UNKNOWN
// for an unknown service) and again after every change, until the call is
// cancelled; after Shutdown every service is NOT_SERVING and stays so.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <grpcpp/grpcpp.h>

#include "backend/profiling/runtime/mutex.h"
#include "grpc/health/v1/health.grpc.pb.h"

namespace backend::internal {

class HealthService final : public grpc::health::v1::Health::Service {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  void SetServingStatus(const std::string& service, bool serving);
  // Every known service NOT_SERVING from now on; later SetServingStatus calls
  // change nothing.
  void Shutdown();

  grpc::Status Check(grpc::ServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::health::v1::HealthCheckResponse* resp) override;
  grpc::Status Watch(grpc::ServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) override;

 private:
  // The status of `service` for Watch; REQUIRES: mu_ held.
  ServingStatus WatchedStatus(const std::string& service) const;

  profiling::Mutex mu_;
  profiling::CondVar changed_;
  std::map<std::string, ServingStatus> statuses_;
  bool shut_down_ = false;
};

}  // namespace backend::internal
