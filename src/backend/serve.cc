#include "backend/serve.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "backend/adapters.h"
#include "backend/handshake.h"
#include "backend/health.h"
#include "backend/libcurl/libcurl.h"
#include "backend/log/log.h"
#include "backend/metrics/defaults.h"
#include "backend/metrics/grpc_server_metrics.h"
#include "backend/pluginservices.h"
#include "backend/profiling/runtime/mutex.h"
#include "backend/reflection.h"
#include "backend/stopwatch.h"
#include "backend/tracing/grpc_server.h"
#include "backend/tracing/tracing.h"
#include "core/env.h"

namespace backend {
namespace {

// Ends plugin mode: the host calls Shutdown, the process is asked to stop by
// a signal, or the host has gone. A request made before serving starts ends
// serving as soon as it has started.
class ShutdownSignal {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    requested_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return requested_; });
  }

 private:
  profiling::Mutex mu_;
  profiling::CondVar cv_;
  bool requested_ = false;
};

// The time Shutdown of the controller gives the open calls to end after it
// has cut them off.
constexpr std::chrono::milliseconds kShutdownGrace{2000};

// The server and the services registered with it.
struct ServingState {
  ServingState(std::shared_ptr<ShutdownSignal> stop, internal::StdioForwarder* stdio)
      : shutdown(std::move(stop)), controller([s = shutdown] { s->Notify(); }), stdio_service(stdio) {}
  std::shared_ptr<ShutdownSignal> shutdown;
  internal::HealthService health;
  internal::ControllerService controller;
  internal::BrokerService broker;
  internal::StdioService stdio_service;
  std::vector<PluginService> services;
  std::unique_ptr<grpc::Server> server;
};

void WriteNotAPlugin() {
  std::fputs(
      "This binary is a plugin. These are not meant to be executed directly.\n"
      "Please execute the program that consumes these plugins, which will\n"
      "load any plugins automatically\n",
      stderr);
  std::fflush(stderr);
}

std::vector<std::string> Names(const std::vector<PluginService>& services) {
  std::vector<std::string> names;
  for (const PluginService& s : services) names.push_back(s.name);
  return names;
}

}  // namespace

std::vector<PluginService> GRPCServeOpts(const ServeOpts& opts) {
  std::vector<PluginService> out;
  out.push_back({"diagnostics", std::make_unique<DiagnosticsSDKAdapter>(
                                    [] { return metrics::CollectDefaultText(); },
                                    opts.check_health_handler)});
  if (opts.call_resource_handler) {
    out.push_back({"resource", std::make_unique<ResourceSDKAdapter>(opts.call_resource_handler)});
  }
  if (opts.query_data_handler) {
    // gRPC refuses (or, past 2 GiB, cannot make) a larger reply than this.
    const size_t max_reply = opts.grpc_settings.MaxSendMsgSize > 0
                                 ? static_cast<size_t>(opts.grpc_settings.MaxSendMsgSize)
                                 : kMaxReplyBytes;
    out.push_back({"data", std::make_unique<DataSDKAdapter>(opts.query_data_handler, log::Default(),
                                                            max_reply)});
  }
  if (opts.stream_handler) {
    out.push_back({"stream", std::make_unique<StreamSDKAdapter>(opts.stream_handler)});
  }
  if (opts.admission_handler) {
    out.push_back({"admission", std::make_unique<AdmissionSDKAdapter>(opts.admission_handler)});
  }
  if (opts.conversion_handler) {
    out.push_back({"conversion", std::make_unique<ConversionSDKAdapter>(opts.conversion_handler)});
  }
  return out;
}

void ApplyServerOptions(grpc::ServerBuilder& builder, const GRPCSettings& settings) {
  if (settings.MaxSendMsgSize > 0) builder.SetMaxSendMessageSize(settings.MaxSendMsgSize);
  builder.SetMaxReceiveMessageSize(settings.MaxReceiveMsgSize > 0 ? settings.MaxReceiveMsgSize
                                                                   : kDefaultMaxReceiveMsgSize);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  // Tracing first: it plays the part of a stats handler and sees all of a call.
  interceptors.push_back(tracing::NewServerTracingInterceptorFactory());
  interceptors.push_back(metrics::NewServerMetricsInterceptorFactory());
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
}

RunOutcome Serve(const ServeOpts& opts) {
  const log::LoggerPtr& logger = log::Default();
  // The handshake's own records go to the original standard error at every
  // level, whatever the default logger's level is.
  log::LoggerPtr hs_logger = log::NewWithLevel(log::Level::kTrace);
  log::Init();
  // The host that started us; when it ends, nobody will call Shutdown.
  const pid_t parent = ::getppid();
  auto stop = std::make_shared<ShutdownSignal>();
  if (core::Status s = internal::WatchStopSignals(hs_logger, [stop](int) { stop->Notify(); }); !s) {
    hs_logger->Warn("signal watch failed", {"error", s.error()});
  }
  internal::WatchParent(parent, [stop, logger, parent] {
    logger->Info("parent process exited, stopping", {"ppid", static_cast<int64_t>(parent)});
    stop->Notify();
  });

  std::vector<PluginService> services = GRPCServeOpts(opts);
  logger->Debug("Serving plugin", {"plugins", Names(services)});

  if (core::GetEnv(handshake::kMagicCookieKey) != handshake::kMagicCookieValue) {
    WriteNotAPlugin();
    return RunOutcome::Exit(1);
  }

  int version = handshake::NegotiateVersion(core::GetEnv("PLUGIN_PROTOCOL_VERSIONS"),
                                            {handshake::kAppProtocolVersion}, std::cerr);
  std::cerr.flush();

  // The listener.
  core::Result<std::string> socket_path = handshake::NewSocketPath(core::GetEnv("PLUGIN_UNIX_SOCKET_DIR"));
  std::optional<uint32_t> gid;
  if (socket_path) {
    if (std::string group = core::GetEnv("PLUGIN_UNIX_SOCKET_GROUP"); !group.empty()) {
      core::Result<uint32_t> g = handshake::LookupSocketGroup(group);
      if (!g) socket_path = core::Fail(g.error());
      else gid = *g;
    }
  }
  if (!socket_path) {
    hs_logger->Error("plugin init error", {"error", socket_path.error()});
    return {};
  }

  // Mutual TLS.
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  std::string cert_field;
  if (std::string client_cert = core::GetEnv("PLUGIN_CLIENT_CERT"); !client_cert.empty()) {
    hs_logger->Info("configuring server automatic mTLS", {});
    std::string pool = handshake::ParsedCertificates(client_cert);
    if (pool.empty()) {
      hs_logger->Error("client cert provided but failed to parse", {"cert", client_cert});
    }
    core::Result<handshake::ServerCertificate> cert = handshake::GenerateServerCertificate();
    if (!cert) {
      hs_logger->Error("failed to generate server certificate", {"error", cert.error()});
      return RunOutcome::FromStatus(
          core::Fail(core::Wrap(cert.error(), "failed to generate server certificate")));
    }
    // With no usable host certificate the pool must still be non-empty, or
    // the TLS library would fall back to the system's roots; the plugin's own
    // certificate admits nobody else, since only the plugin holds its key.
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = pool.empty() ? cert->cert_pem : pool;
    ssl.pem_key_cert_pairs.push_back({cert->key_pem, cert->cert_pem});
    creds = grpc::SslServerCredentials(ssl);
    cert_field = handshake::Base64RawStd(cert->cert_der);
  }

  core::Result<internal::StdioForwarder*> stdio = internal::StdioForwarder::Create();
  if (!stdio) {
    std::fprintf(stderr, "Error preparing plugin: %s\n", stdio.error().Text().c_str());
    std::fflush(stderr);
    return RunOutcome::Exit(1);
  }

  std::string multiplex_env = core::GetEnv("PLUGIN_MULTIPLEX_GRPC");
  // Only the host's own connections arrive on the listener, so multiplexing
  // needs no wrapper: the value only adds the seventh handshake field.

  // Everything the server's threads may use while they run a call. It lives
  // on the heap because a call that ignores its cancellation may outlast
  // serving; then it is never freed (see the end of this function).
  auto serving = std::make_unique<ServingState>(stop, *stdio);
  ServingState& st = *serving;

  // The health service is the server's own (see health.h), not gRPC's.
  grpc::EnableDefaultHealthCheckService(false);
  grpc::ServerBuilder builder;
  builder.SetOption(internal::ReflectionOption());
  ApplyServerOptions(builder, opts.grpc_settings);
  builder.AddListeningPort("unix:" + *socket_path, creds);
  builder.RegisterService(&st.health);
  builder.RegisterService(&st.broker);
  builder.RegisterService(&st.controller);
  builder.RegisterService(&st.stdio_service);
  st.services = std::move(services);
  for (PluginService& s : st.services) builder.RegisterService(s.service.get());
  st.server = builder.BuildAndStart();
  if (!st.server) {
    hs_logger->Error("protocol init",
                     {"error", core::Error("failed to start the gRPC server on " + *socket_path)});
    ::unlink(socket_path->c_str());
    return {};
  }
  st.health.SetServingStatus("plugin", true);
  st.health.SetServingStatus("", true);
  if (gid) {
    if (core::Status s = handshake::ShareSocketWithGroup(*socket_path, *gid); !s) {
      hs_logger->Error("plugin init error", {"error", s.error()});
      st.server->Shutdown(std::chrono::system_clock::now());
      st.server->Wait();
      ::unlink(socket_path->c_str());
      return {};
    }
  }

  hs_logger->Debug("plugin address", {"network", std::string("unix"), "address", *socket_path});
  std::string line = handshake::HandshakeLine(version, "unix", *socket_path, cert_field,
                                              !multiplex_env.empty());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // The HTTP library is loaded while the host connects, not before the
  // handshake.
  libcurl::PreloadInBackground();

  if (core::Status s = (*stdio)->Redirect(); !s) {
    hs_logger->Warn("stdio redirect failed", {"error", s.error()});
  }

  std::thread waiter([&st] { st.server->Wait(); });
  st.shutdown->Wait();
  // Open calls are cut off at once: the deadline has passed, so gRPC cancels
  // them, and handlers follow their call's cancellation. The server's
  // Shutdown returns only once every handler has returned, so it runs on a
  // thread of its own, and serving ends after a grace period at the latest.
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> stopped_future = stopped->get_future();
  std::thread stopper([&st, stopped] {
    st.health.Shutdown();
    st.server->Shutdown(std::chrono::system_clock::now());
    stopped->set_value();
  });
  if (stopped_future.wait_for(kShutdownGrace) == std::future_status::ready) {
    stopper.join();
    waiter.join();
    serving.reset();
  } else {
    // Handlers that ignore their cancellation still run inside the server,
    // which cannot be destroyed under them: it stays, with what its calls
    // use, until the process exits.
    hs_logger->Warn("calls still running after shutdown are left behind",
                    {"graceMs", static_cast<int64_t>(kShutdownGrace.count())});
    stopper.detach();
    waiter.detach();
    (void)serving.release();
  }

  ::unlink(socket_path->c_str());
  logger->Debug("Plugin server exited", {});
  return {};
}

}  // namespace backend
