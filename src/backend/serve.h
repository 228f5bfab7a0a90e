// Serving the plugin protocol: the handshake with the host and the gRPC
// server on a Unix socket.
//
// `Serve` runs plugin mode: it checks the magic cookie, negotiates the
// protocol version, listens on a fresh socket, writes the handshake line,
// moves standard output and error into the host's stdio stream and serves
// until the host calls Shutdown of the controller. SIGTERM, SIGHUP and
// SIGQUIT, and the end of the host process (the plugin's parent), stop it the
// same way; SIGINT is only logged. Shutdown cuts off the open
// calls at once (handlers see their call cancelled); serving ends when they
// have returned, or after a grace period of two seconds when some ignore
// their cancellation: those are left running, and the server with them, until
// the process exits. It is called once per process from the main thread and
// returns when serving has ended. Nothing here ends the process: the outcome
// goes back to the process entry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/handlers.h"
#include "core/error.h"

namespace grpc {
class Server;
class ServerBuilder;
class Service;
}  // namespace grpc

namespace backend {

// How a run of the plugin ended, handed back to the process entry, which alone
// ends the process. `exit_code` is the status to exit with. `error`, when set,
// is a failure nobody has reported yet: the process entry logs its text as an
// error-level record of the default logger (`exit_code` is then 1). Texts whose
// form the host contract fixes (the "not a plugin" message, "Error preparing
// plugin: ...", the flag and information-mode output) are already written when
// an outcome is returned.
struct RunOutcome {
  int exit_code = 0;
  std::optional<core::Error> error;

  // An outcome with `code` and nothing left to report.
  static RunOutcome Exit(int code) {
    RunOutcome outcome;
    outcome.exit_code = code;
    return outcome;
  }
  // Status 0 for success; status 1 and the error for a failure.
  static RunOutcome FromStatus(const core::Status& status) {
    RunOutcome outcome;
    if (!status) {
      outcome.exit_code = 1;
      outcome.error = status.error();
    }
    return outcome;
  }
};

struct GRPCSettings {
  // Bytes; 0 or less means the default of 16 MiB.
  int MaxReceiveMsgSize = 0;
  // Bytes; 0 or less means no limit is set.
  int MaxSendMsgSize = 0;
};

inline constexpr int kDefaultMaxReceiveMsgSize = 16 * 1024 * 1024;

// What serving needs. Handlers are shared with the caller and must be safe
// for concurrent use; an absent handler leaves its service unregistered
// (diagnostics is always served).
struct ServeOpts {
  std::shared_ptr<CheckHealthHandler> check_health_handler;
  std::shared_ptr<CallResourceHandler> call_resource_handler;
  std::shared_ptr<QueryDataHandler> query_data_handler;
  std::shared_ptr<StreamHandler> stream_handler;
  std::shared_ptr<AdmissionHandler> admission_handler;
  std::shared_ptr<ConversionHandler> conversion_handler;
  GRPCSettings grpc_settings;
};

// The service adapters for `opts`, keyed by capability name ("diagnostics"
// always; "resource", "data", "stream", "admission", "conversion" for the
// handlers present), in that order.
struct PluginService {
  std::string name;
  std::unique_ptr<grpc::Service> service;
};
std::vector<PluginService> GRPCServeOpts(const ServeOpts& opts);

// Applies the server options of plugin mode to `builder`: message size
// limits, the tracing interceptor (outermost) and the gRPC server metrics
// interceptor.
void ApplyServerOptions(grpc::ServerBuilder& builder, const GRPCSettings& settings);

// Plugin mode. Status 1 without an error to report for a process not started
// by a host (wrong magic cookie) and for a failure to create the stdio pipes
// (their messages are written to standard error); status 1 with the error when
// the server certificate cannot be made; status 0 otherwise, including a
// listener failure, which is logged and ends plugin mode without a handshake.
RunOutcome Serve(const ServeOpts& opts);

// The serving frame that chooses between plugin mode and the standalone
// modes is `backend::Manage` in backend/datasource/datasource.h.

}  // namespace backend
