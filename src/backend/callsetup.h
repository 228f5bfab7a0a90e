// The context of one gRPC call and of the handler that serves it.
//
// An adapter opens a `CallScope` for the RPC, makes the call's context with
// `SetupContext` (cancellation, deadline, endpoint, tenant ID, the host's
// trace context) and adds what handlers read with `SetupHandlerContext`
// (error-source slot, host configuration, plugin context, user, contextual
// log attributes, user agent). The functions are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>

#include "backend/callcontext.h"
#include "backend/records.h"
#include "core/context.h"

namespace grpc {
class ServerContext;
}  // namespace grpc

namespace backend {

// Owns the cancellation check of one RPC. The check reads the gRPC server
// context, which lives only as long as the RPC, while a handler may keep the
// call's context longer (an instance factory, a timer); so the check goes
// through a cell that the scope detaches when it ends, after which the call
// counts as cancelled. One scope per RPC, on the RPC's own stack.
class CallScope {
 public:
  explicit CallScope(grpc::ServerContext* sc);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // The check for SetupContext. Safe to call from any thread, also after the
  // scope has ended.
  std::function<bool()> CancelCheck() const;

 private:
  class Liveness;
  std::shared_ptr<Liveness> live_;
};

// The context of one gRPC call: cancelled when `is_cancelled` says so (the
// call's own cancellation), bounded by the call's deadline, holding the
// endpoint and the tenant ID, and continuing the tracing interceptor's server
// span (without one, the host's trace parent from the metadata). `server_ctx`
// may be null (no deadline, no metadata).
core::Context SetupContext(grpc::ServerContext* server_ctx, Endpoint endpoint,
                           std::function<bool()> is_cancelled);

// Adds the handler context values for the call's plugin context.
core::Context SetupHandlerContext(const core::Context& ctx, grpc::ServerContext* server_ctx,
                                  std::shared_ptr<const PluginContext> pc);

}  // namespace backend
