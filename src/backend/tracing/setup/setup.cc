/*
 * Turns environment variables into an installed tracing stack. SetupTracerWith reads the
 * configuration, gathers the service attributes, builds the provider and the propagator, and
 * installs them only when both succeeded. The provider is stacked from the inside out: exporter,
 * batch processor, recording provider, profiling provider, with the configured sampler as the root
 * of a parent-based one. Without an address nothing is installed and the call succeeds.
 */
#include "backend/tracing/setup/setup.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "backend/tracing/batch_processor.h"
#include "backend/tracing/otlp_exporter.h"
#include "backend/tracing/profiling_provider.h"
#include "backend/tracing/remote_sampler.h"
#include "backend/tracing/sdk.h"
#include "core/format.h"
#include "core/strings.h"

namespace backend::tracing {
namespace {

constexpr char kRemoteServiceFallback[] = "vantor-plugin";

// A 64-bit float in the syntax of decimal and hexadecimal floating-point
// literals ("1", "-0.5", "1e-3", "0x1p-2", "Inf", "NaN"), the whole text and
// nothing else. Values beyond the float range are errors; values too small
// become 0.
core::Result<double> ParseFloat(std::string_view text) {
  auto syntax = [&] {
    return core::Fail(core::Errorf("%q is not a number", text));
  };
  // strtod skips leading white space, so it has to be refused here; trailing text is caught by the
  // end check.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return syntax();
  std::string s(text);
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  if (body.find('(') != std::string_view::npos) return syntax();  // "nan(...)"
  bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  // strtod takes hexadecimal without an exponent, but this syntax needs one: "0x10" fails, "0x1p4"
  // is 16.
  if (hex && body.find_first_of("pP") == std::string_view::npos) return syntax();
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return syntax();
  // ERANGE can also report a value too small, which is accepted, so the result must be infinite as
  // well: "1e400" fails. "Inf" passes, because strtod reads it without ERANGE.
  if (errno == ERANGE && std::isinf(v)) {
    return core::Fail(core::Errorf("%q is out of the range of a 64-bit float", text));
  }
  return v;
}

}  // namespace

TracingConfig ReadTracingConfig(const EnvLookup& env, const log::Logger& logger,
                                const BuildInfoReader& build_info) {
  TracingConfig cfg;
  if (std::optional<std::string> address = env("VT_INSTANCE_OTLP_ADDRESS")) {
    cfg.address = *address;
    cfg.propagation = env("VT_INSTANCE_OTLP_PROPAGATION").value_or("");
    cfg.sampler_type = env("VT_INSTANCE_OTLP_SAMPLER_TYPE").value_or("");
    cfg.sampler_remote_url = env("VT_INSTANCE_OTLP_SAMPLER_REMOTE_URL").value_or("");
    std::string param = env("VT_INSTANCE_OTLP_SAMPLER_PARAM").value_or("");
    // An unset parameter is parsed as an empty string, which fails, so it too logs the warning and
    // becomes 1.0.
    core::Result<double> parsed = ParseFloat(param);
    if (parsed) {
      cfg.sampler_param = *parsed;
    } else {
      logger.Warn("Could not parse sampler param to float, defaulting to 1.0",
                  {"samplerParam", param, "error", parsed.error()});
      cfg.sampler_param = 1.0;
    }
  }
  if (cfg.sampler_type == "remote") {
    core::Result<standalone::Info> info = build_info();
    if (!info) {
      logger.Warn("Could not get build info for remote sampler service name", {"error", info.error()});
      cfg.remote_service_name = kRemoteServiceFallback;
    } else {
      // A build without a plugin ID gets the same fallback as unreadable build info.
      cfg.remote_service_name = info->PluginID.empty() ? kRemoteServiceFallback : info->PluginID;
    }
  }
  return cfg;
}

core::Result<std::shared_ptr<Sampler>> NewSampler(std::string_view type, double param,
                                                  std::string_view remote_url,
                                                  std::string_view remote_service_name) {
  if (type.empty() || type == "const") {
    // Values beyond the ends count as 1 or 0. NaN fails both comparisons and ends in the error, as
    // 0.5 does.
    if (param >= 1) return AlwaysSample();
    if (param <= 0) return NeverSample();
    return core::Fail(core::Errorf("invalid Param for const SamplerType - must be 0 or 1: %f", param));
  }
  // No range check is needed here: the ratio sampler maps any value, 3 to all and -1 to none.
  if (type == "probabilistic") return TraceIDRatioBased(param);
  if (type == "rateLimiting") return NewRateLimitingSampler(param);
  if (type == "remote") {
    RemoteSamplerOptions o;
    o.service_name = std::string(remote_service_name);
    o.url = std::string(remote_url);
    o.initial = TraceIDRatioBased(param);
    return std::shared_ptr<Sampler>(std::make_shared<RemoteSampler>(std::move(o)));
  }
  return core::Fail(core::Errorf("invalid SamplerType type: %s", type));
}

core::Result<std::shared_ptr<TracerProvider>> NewTracerProvider(
    std::string_view address, std::string_view sampler_type, std::string_view remote_url,
    std::string_view remote_service_name, double sampler_param, const std::vector<Attribute>& attributes,
    const EnvLookup& env, log::LoggerPtr logger) {
  if (address.empty()) return NewNoopTracerProvider();

  Resource own = SdkResource();
  for (const Attribute& a : attributes) own.Set(a.key, a.value);
  EnvResource from_env = ResourceFromEnv(env);
  // A malformed variable does not stop set-up: whatever from_env.resource holds is still merged
  // below. The logger may be null in this function.
  if (from_env.error && logger) {
    logger->Warn("Ignoring OTEL_RESOURCE_ATTRIBUTES", {"error", *from_env.error});
  }
  auto resource = std::make_shared<const Resource>(MergeResources(from_env.resource, own));

  core::Result<std::unique_ptr<SpanExporter>> exporter =
      NewOtlpTraceExporter(address, resource, OtlpExporterOptionsFromEnv(env));
  if (!exporter) return core::Fail(core::Errorf("new otel exporter: %w", exporter.error()));

  core::Result<std::shared_ptr<Sampler>> sampler =
      NewSampler(sampler_type, sampler_param, remote_url, remote_service_name);
  if (!sampler) return core::Fail(core::Errorf("new otel SamplerType: %w", sampler.error()));

  // Built only after the sampler is accepted, so a bad sampler type or parameter returns before a
  // processor exists. It takes over the exporter.
  auto processor = std::make_shared<BatchSpanProcessor>(std::move(*exporter),
                                                        BatchProcessorOptionsFromEnv(env), logger);
  SdkTracerProviderOptions opts;
  // The configured sampler sees only spans without a valid parent: a rate of 5 limits new traces,
  // not the spans in them.
  opts.sampler = ParentBased(std::move(*sampler));
  opts.processor = std::move(processor);
  opts.resource = resource;
  auto sdk = std::make_shared<SdkTracerProvider>(std::move(opts));
  return NewProfilingTracerProvider(std::move(sdk));
}

void InitGlobalTracerProvider(std::shared_ptr<TracerProvider> provider,
                              std::shared_ptr<const TextMapPropagator> propagator) {
  SetGlobalTracerProvider(std::move(provider));
  SetGlobalPropagator(std::move(propagator));
}

core::Status SetupTracerWith(std::string_view plugin_id, const std::vector<Attribute>& attributes,
                             const EnvLookup& env, log::LoggerPtr logger, const BuildInfoReader& build_info) {
  // The logger must not be null here, unlike in NewTracerProvider. build_info may be called twice,
  // here for the remote sampler's service name and again below for the version.
  TracingConfig cfg = ReadTracingConfig(env, *logger, build_info);
  if (!cfg.IsEnabled()) return {};

  std::vector<Attribute> attrs{{"service.name", std::string(plugin_id)}};
  std::string version;
  // Missing build info is not fatal; the version then comes from the environment and may end up
  // empty, in which case service.version is still added.
  if (core::Result<standalone::Info> info = build_info(); !info) {
    logger->Debug("Failed to get build info", {"error", info.error()});
  } else {
    version = info->Version;
  }
  if (version.empty()) version = env("VT_PLUGIN_VERSION").value_or("");
  attrs.push_back({"service.version", version});
  attrs.insert(attrs.end(), attributes.begin(), attributes.end());

  core::Result<std::shared_ptr<TracerProvider>> provider =
      NewTracerProvider(cfg.address, cfg.sampler_type, cfg.sampler_remote_url, cfg.remote_service_name,
                        cfg.sampler_param, attrs, env, logger);
  if (!provider) return core::Fail(core::Errorf("new trace provider: %w", provider.error()));
  core::Result<std::shared_ptr<const TextMapPropagator>> propagator = NewTextMapPropagator(cfg.propagation);
  // The process-wide provider and propagator are not installed yet, so a bad propagation format
  // leaves them as they were. The provider already built is shut down with a one-second deadline.
  if (!propagator) {
    (void)(*provider)->Shutdown(core::Context::Background().WithTimeout(std::chrono::seconds(1)));
    return core::Fail(core::Errorf("new propagator format: %w", propagator.error()));
  }

  InitGlobalTracerProvider(*provider, *propagator);
  SetDefaultTracer(NewContextualTracer((*provider)->GetTracer(plugin_id)));

  logger->Info("Tracing enabled");
  // The remote URL goes through StripCredentials because a URL can contain a user name and
  // password.
  logger->Debug("Tracing configuration",
                {"propagation", cfg.propagation, "samplerType", cfg.sampler_type, "samplerParam",
                 cfg.sampler_param, "samplerRemoteURL", standalone::StripCredentials(cfg.sampler_remote_url),
                 "samplerRemoteServiceName", cfg.remote_service_name});
  return {};
}

core::Status SetupTracer(std::string_view plugin_id, const std::vector<Attribute>& attributes) {
  return SetupTracerWith(plugin_id, attributes, ProcessEnv(), log::Default(),
                         [] { return standalone::GetInfo(); });
}

}  // namespace backend::tracing
