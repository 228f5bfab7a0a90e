// Tracing set-up at process start: the configuration from the environment
// the host gives the plugin, the exporting tracer provider, the propagator,
// and their installation as the process-wide ones.
//
//   VT_INSTANCE_OTLP_ADDRESS             collector host:port; tracing is on when non-empty
//   VT_INSTANCE_OTLP_PROPAGATION         "w3c", "jaeger", comma-separated
//   VT_INSTANCE_OTLP_SAMPLER_TYPE        "const", "probabilistic", "rateLimiting", "remote"
//   VT_INSTANCE_OTLP_SAMPLER_PARAM       a decimal number (1.0 when unreadable)
//   VT_INSTANCE_OTLP_SAMPLER_REMOTE_URL  strategy server of the "remote" sampler
//   VT_PLUGIN_VERSION                    service version when the build names none
//
// Called once, from the main thread, before serving.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/log/log.h"
#include "backend/standalone/buildinfo.h"
#include "backend/tracing/propagation.h"
#include "backend/tracing/resource.h"
#include "backend/tracing/sampler.h"
#include "backend/tracing/tracing.h"
#include "core/error.h"

namespace backend::tracing {

struct TracingConfig {
  std::string address;
  std::string propagation;
  std::string sampler_type;
  double sampler_param = 0;
  std::string sampler_remote_url;
  std::string remote_service_name;

  bool IsEnabled() const { return !address.empty(); }
};

using BuildInfoReader = std::function<core::Result<standalone::Info>()>;

// Reads the configuration. The variables after the address are read only
// when VT_INSTANCE_OTLP_ADDRESS is present (even empty); an unreadable
// sampler parameter is logged at warn ("Could not parse sampler param to
// float, defaulting to 1.0") and taken as 1.0. For sampler type "remote" the
// service name is the build's plugin ID, or "vantor-plugin".
TracingConfig ReadTracingConfig(const EnvLookup& env, const log::Logger& logger,
                                const BuildInfoReader& build_info);

// The root sampler of a sampler type and parameter: "" or "const",
// "probabilistic", "rateLimiting" or "remote" (polling `remote_url` for
// `remote_service_name`, starting with the ratio `param`).
core::Result<std::shared_ptr<Sampler>> NewSampler(std::string_view type, double param,
                                                  std::string_view remote_url,
                                                  std::string_view remote_service_name);

// The provider for a configuration: the no-op one for an empty address, else
// the profiling provider around a recording provider that exports in batches
// over OTLP/gRPC, samples parent-based over NewSampler, and carries the given
// attributes with the SDK's over the resource of the OTEL_* variables.
// Errors: "new otel exporter: %w", "new otel SamplerType: %w".
core::Result<std::shared_ptr<TracerProvider>> NewTracerProvider(
    std::string_view address, std::string_view sampler_type, std::string_view remote_url,
    std::string_view remote_service_name, double sampler_param, const std::vector<Attribute>& attributes,
    const EnvLookup& env = ProcessEnv(), log::LoggerPtr logger = log::Default());

// Installs `provider` and `propagator` as the process-wide ones.
void InitGlobalTracerProvider(std::shared_ptr<TracerProvider> provider,
                              std::shared_ptr<const TextMapPropagator> propagator);

// Reads the configuration and, when an address is set, installs the provider,
// the propagator and a contextual default tracer named `plugin_id`. Errors:
// "new trace provider: %w", "new propagator format: %w".
core::Status SetupTracer(std::string_view plugin_id, const std::vector<Attribute>& attributes);

// SetupTracer with its environment, logger and build information given.
core::Status SetupTracerWith(std::string_view plugin_id, const std::vector<Attribute>& attributes,
                             const EnvLookup& env, log::LoggerPtr logger, const BuildInfoReader& build_info);

}  // namespace backend::tracing
