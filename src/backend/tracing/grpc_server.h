// Tracing of incoming gRPC calls: a server interceptor that reads the
// caller's trace context from the call metadata with the process-wide
// propagator and opens a server span named after the method path without its
// leading slash ("pluginv2.Data/QueryData"), with "rpc.system", "rpc.service",
// "rpc.method", message events and, at the end, "rpc.grpc.status_code".
// Status codes that mean a server fault (Unknown, DeadlineExceeded,
// Unimplemented, Internal, Unavailable, DataLoss) mark the span failed.
//
// Handlers continue that span through `ServerCallContext`. While the
// process-wide provider is the no-op one the interceptor does nothing.
//
// Install it first among the server's interceptors so that it sees all of a
// call. Safe for concurrent calls.
#pragma once

#include <memory>
#include <optional>

#include "core/context.h"

namespace grpc {
class ServerContextBase;
namespace experimental {
class ServerInterceptorFactoryInterface;
}  // namespace experimental
}  // namespace grpc

namespace backend::tracing {

// The instrumentation name of the server spans.
inline constexpr char kGrpcServerInstrumentation[] = "vantor-plugin-sdk/grpc-server";

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerTracingInterceptorFactory();

// The context that the interceptor made for the call of `server_ctx`: the
// caller's trace context and baggage with the server span active. Nullopt
// when no span was opened for it (tracing off, or no interceptor installed).
// Valid from the handler's start until the call's status is sent.
std::optional<core::Context> ServerCallContext(const grpc::ServerContextBase* server_ctx);

}  // namespace backend::tracing
