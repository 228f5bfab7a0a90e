// Tracing configuration from the environment, the start-up errors, the
// resource, and what the set-up installs.
#include <map>

#include <gtest/gtest.h>

#include "backend/tracing/profiling_provider.h"
#include "backend/tracing/resource.h"
#include "backend/tracing/setup/setup.h"
#include "core/json.h"
#include "otlp_receiver.h"
#include "support/log_capture.h"

namespace backend::tracing {
namespace {

using Vars = std::map<std::string, std::string>;

EnvLookup EnvOf(const Vars& vars) {
  return [vars](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

BuildInfoReader Info(std::string plugin_id, std::string version) {
  return [=]() -> core::Result<standalone::Info> {
    standalone::Info i;
    i.PluginID = plugin_id;
    i.Version = version;
    return i;
  };
}

core::Result<standalone::Info> NoInfo() { return core::Fail("build info was not set when this was compiled"); }

std::vector<core::json::Value> Records(const testsupport::LogCapture& log) {
  std::vector<core::json::Value> out;
  for (const std::string& line : log.lines()) out.push_back(*core::json::Parse(line));
  return out;
}

std::string Str(const core::json::Value& v, std::string_view key) {
  const core::json::Value* m = v.Find(key);
  return m && m->IsString() ? m->AsString() : "<absent>";
}

TEST(TracingConfigTest, ReadsTheEnvironment) {
  struct Case {
    Vars vars;
    bool enabled;
    double param;
    int warnings;
  } cases[] = {
      // Address alone: const sampler with 1.0 and one warning about the parameter.
      {{{"VT_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"}}, true, 1.0, 1},
      // Present but empty: tracing stays off, the parameter is still parsed.
      {{{"VT_INSTANCE_OTLP_ADDRESS", ""}, {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "x"}}, false, 1.0, 1},
      {{{"VT_INSTANCE_OTLP_ADDRESS", ""}, {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "0.25"}}, false, 0.25, 0},
      // Absent: nothing else is read.
      {{{"VT_INSTANCE_OTLP_SAMPLER_PARAM", "0.25"}, {"VT_INSTANCE_OTLP_SAMPLER_TYPE", "remote"}}, false, 0, 0},
      {{{"VT_INSTANCE_OTLP_ADDRESS", "a:1"}, {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "1e-3"}}, true, 0.001, 0},
      {{{"VT_INSTANCE_OTLP_ADDRESS", "a:1"}, {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "+7"}}, true, 7, 0},
      {{{"VT_INSTANCE_OTLP_ADDRESS", "a:1"}, {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "0x1p-2"}}, true, 0.25, 0},
      {{{"VT_INSTANCE_OTLP_ADDRESS", "a:1"}, {"VT_INSTANCE_OTLP_SAMPLER_PARAM", " 1"}}, true, 1.0, 1},
      {{{"VT_INSTANCE_OTLP_ADDRESS", "a:1"}, {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "1e999"}}, true, 1.0, 1},
      {{{"VT_INSTANCE_OTLP_ADDRESS", "a:1"}, {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "0x1A"}}, true, 1.0, 1},
  };
  for (const Case& c : cases) {
    testsupport::LogCapture log;
    TracingConfig cfg = ReadTracingConfig(EnvOf(c.vars), *log.logger, Info("p", "1"));
    std::string where = c.vars.count("VT_INSTANCE_OTLP_SAMPLER_PARAM") ? c.vars.at("VT_INSTANCE_OTLP_SAMPLER_PARAM")
                                                                        : "(no param)";
    EXPECT_EQ(cfg.IsEnabled(), c.enabled) << where;
    EXPECT_DOUBLE_EQ(cfg.sampler_param, c.param) << where;
    auto records = Records(log);
    ASSERT_EQ(static_cast<int>(records.size()), c.warnings) << where;
    for (const auto& r : records) {
      EXPECT_EQ(Str(r, "@level"), "warn");
      EXPECT_EQ(Str(r, "@message"), "Could not parse sampler param to float, defaulting to 1.0");
      EXPECT_EQ(Str(r, "samplerParam"), c.vars.count("VT_INSTANCE_OTLP_SAMPLER_PARAM")
                                            ? c.vars.at("VT_INSTANCE_OTLP_SAMPLER_PARAM")
                                            : "");
      // The parser's error names the value it could not read.
      EXPECT_NE(Str(r, "error").find("\"" + Str(r, "samplerParam") + "\" is"), std::string::npos)
          << Str(r, "error");
    }
  }
}

TEST(TracingConfigTest, RemoteServiceNameComesFromTheBuild) {
  Vars vars{{"VT_INSTANCE_OTLP_ADDRESS", "a:1"}, {"VT_INSTANCE_OTLP_SAMPLER_TYPE", "remote"},
            {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "1"}, {"VT_INSTANCE_OTLP_SAMPLER_REMOTE_URL", "http://s/sampling"}};
  testsupport::LogCapture log;
  TracingConfig cfg = ReadTracingConfig(EnvOf(vars), *log.logger, Info("my-plugin", "1"));
  EXPECT_EQ(cfg.remote_service_name, "my-plugin");
  EXPECT_EQ(cfg.sampler_remote_url, "http://s/sampling");
  EXPECT_TRUE(log.lines().empty());

  cfg = ReadTracingConfig(EnvOf(vars), *log.logger, Info("", "1"));
  EXPECT_EQ(cfg.remote_service_name, "vantor-plugin");

  cfg = ReadTracingConfig(EnvOf(vars), *log.logger, NoInfo);
  EXPECT_EQ(cfg.remote_service_name, "vantor-plugin");
  auto records = Records(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Str(records[0], "@message"), "Could not get build info for remote sampler service name");
  EXPECT_EQ(Str(records[0], "error"), "build info was not set when this was compiled");
}

TEST(TracingConfigTest, SamplerTypesAndTheirErrors) {
  struct Case {
    std::string type;
    double param;
    std::string result;  // description, or the error text
  } cases[] = {
      {"", 1, "AlwaysOnSampler"},
      {"const", 7, "AlwaysOnSampler"},
      {"const", 0, "AlwaysOffSampler"},
      {"const", -2, "AlwaysOffSampler"},
      {"const", 0.5, "invalid Param for const SamplerType - must be 0 or 1: 0.500000"},
      {"probabilistic", 0.5, "TraceIDRatioBased{0.5}"},
      {"rateLimiting", 3, "RateLimitingSampler{3}"},
      {"rateLimiting", -1, "invalid Param for rateLimiting SamplerType - must be a finite number of 0 or more: -1"},
      {"remote", 0.2, "JaegerRemoteSampler{TraceIDRatioBased{0.2}}"},
      {"Const", 1, "invalid SamplerType type: Const"},
      {"bogus", 1, "invalid SamplerType type: bogus"},
  };
  for (const Case& c : cases) {
    auto s = NewSampler(c.type, c.param, "http://127.0.0.1:1/sampling", "svc");
    EXPECT_EQ(s ? (*s)->Description() : s.error().Text(), c.result) << c.type << " " << c.param;
    if (s) (*s)->Shutdown();
  }
}

TEST(TracingConfigTest, StartUpFailuresNameTheirCause) {
  struct Case {
    Vars vars;
    std::string error;
  } cases[] = {
      {{{"VT_INSTANCE_OTLP_SAMPLER_TYPE", "bogus"}},
       "new trace provider: new otel SamplerType: invalid SamplerType type: bogus"},
      {{{"VT_INSTANCE_OTLP_SAMPLER_PARAM", "0.5"}},
       "new trace provider: new otel SamplerType: invalid Param for const SamplerType - must be 0 or 1: 0.500000"},
      {{{"VT_INSTANCE_OTLP_SAMPLER_TYPE", "rateLimiting"}, {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "-Inf"}},
       "new trace provider: new otel SamplerType: invalid Param for rateLimiting SamplerType - must be a finite "
       "number of 0 or more: -Inf"},
      {{{"VT_INSTANCE_OTLP_SAMPLER_TYPE", "rateLimiting"}, {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "NaN"}},
       "new trace provider: new otel SamplerType: invalid Param for rateLimiting SamplerType - must be a finite "
       "number of 0 or more: NaN"},
      {{{"VT_INSTANCE_OTLP_PROPAGATION", "w3c,b3"}},
       "new propagator format: unsupported OpenTelemetry propagator: \"b3\""},
      {{{"VT_INSTANCE_OTLP_ADDRESS", "bad address:1"}, {"VT_INSTANCE_OTLP_SAMPLER_TYPE", "bogus"}},
       "new trace provider: new otel exporter: invalid OTLP address \"bad address:1\": blanks and control "
       "characters are not allowed"},
  };
  for (Case c : cases) {
    c.vars.emplace("VT_INSTANCE_OTLP_ADDRESS", "127.0.0.1:1");
    c.vars.emplace("VT_INSTANCE_OTLP_SAMPLER_PARAM", "1");
    testsupport::LogCapture log;
    core::Status s = SetupTracerWith("p", {}, EnvOf(c.vars), log.logger, Info("p", "1"));
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().Text(), c.error);
    EXPECT_TRUE(IsNoopTracerProvider(*GlobalTracerProvider())) << c.error;
  }
  // Const 0 and 7 start.
  for (std::string param : {"0", "7"}) {
    testsupport::LogCapture log;
    Vars vars{{"VT_INSTANCE_OTLP_ADDRESS", "127.0.0.1:1"}, {"VT_INSTANCE_OTLP_SAMPLER_PARAM", param}};
    EXPECT_TRUE(SetupTracerWith("p", {}, EnvOf(vars), log.logger, Info("p", "1"))) << param;
    GlobalTracerProvider()->Shutdown(core::Context::Background().WithTimeout(std::chrono::seconds(1)));
    InitGlobalTracerProvider(nullptr, nullptr);
  }
}

TEST(TracingConfigTest, SetupInstallsProviderPropagatorAndDefaultTracer) {
  testsupport::OtlpReceiver receiver;
  testsupport::LogCapture log;
  Vars vars{{"VT_INSTANCE_OTLP_ADDRESS", receiver.address()},
            {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "1"},
            {"VT_INSTANCE_OTLP_SAMPLER_REMOTE_URL", "http://user:secret@127.0.0.1:1/s"},
            {"OTEL_RESOURCE_ATTRIBUTES", "service.name=other,deployment.environment=lab%20one, team = obs "},
            {"VT_PLUGIN_VERSION", "9.9.9"}};
  ASSERT_TRUE(SetupTracerWith("my-plugin", {{"custom", std::string("yes")}}, EnvOf(vars), log.logger,
                              Info("my-plugin", "")));
  EXPECT_TRUE(IsProfilingTracerProvider(*GlobalTracerProvider()));
  EXPECT_EQ(GlobalPropagator()->Fields(), (std::vector<std::string>{"traceparent", "tracestate", "baggage"}));

  auto [ctx, span] = DefaultTracer()->Start(core::Context::Background(), "sdk.test");
  EXPECT_TRUE(span->IsRecording());
  span->End();
  ASSERT_TRUE(GlobalTracerProvider()->Shutdown(core::Context::Background().WithTimeout(std::chrono::seconds(5))));
  auto spans = receiver.spans();
  ASSERT_EQ(spans.size(), 1u);
  const auto& s = spans[0];
  EXPECT_EQ(s.scope.name(), "my-plugin");
  EXPECT_EQ(s.ResourceAttr("service.name"), "my-plugin");  // ours win over the variable
  EXPECT_EQ(s.ResourceAttr("service.version"), "9.9.9");   // the build named none
  EXPECT_EQ(s.ResourceAttr("deployment.environment"), "lab one");
  EXPECT_EQ(s.ResourceAttr("team"), "obs");
  EXPECT_EQ(s.ResourceAttr("custom"), "yes");
  EXPECT_EQ(s.ResourceAttr("telemetry.sdk.language"), "cpp");
  EXPECT_FALSE(s.ResourceAttr("process.runtime.description").empty());

  auto records = Records(log);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Str(records[0], "@message"), "Tracing enabled");
  EXPECT_EQ(Str(records[1], "@message"), "Tracing configuration");
  EXPECT_EQ(Str(records[1], "samplerType"), "");
  EXPECT_EQ(Str(records[1], "samplerRemoteURL"), "http://127.0.0.1:1/s");
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos);
  InitGlobalTracerProvider(nullptr, nullptr);
  SetDefaultTracer(nullptr);
}

TEST(TracingConfigTest, NoAddressInstallsNothing) {
  testsupport::LogCapture log;
  ASSERT_TRUE(SetupTracerWith("p", {}, EnvOf({}), log.logger, Info("p", "1")));
  EXPECT_TRUE(IsNoopTracerProvider(*GlobalTracerProvider()));
  EXPECT_TRUE(log.lines().empty());
  auto [ctx, span] = DefaultTracer()->Start(core::Context::Background(), "x");
  EXPECT_FALSE(span->IsRecording());
}

TEST(ResourceTest, EnvironmentResource) {
  struct Case {
    Vars vars;
    std::vector<Attribute> want;
    bool error;
  } cases[] = {
      {{{"OTEL_RESOURCE_ATTRIBUTES", "a=1,b=x%2Cy"}}, {{"a", std::string("1")}, {"b", std::string("x,y")}}, false},
      {{{"OTEL_RESOURCE_ATTRIBUTES", "a=1,,b=2,"}}, {{"a", std::string("1")}, {"b", std::string("2")}}, false},
      {{{"OTEL_RESOURCE_ATTRIBUTES", "a=1,b"}}, {}, true},
      {{{"OTEL_RESOURCE_ATTRIBUTES", "=1"}}, {}, true},
      {{{"OTEL_RESOURCE_ATTRIBUTES", "a=%zz"}}, {}, true},
      {{{"OTEL_RESOURCE_ATTRIBUTES", "service.name=a"}, {"OTEL_SERVICE_NAME", "b"}},
       {{"service.name", std::string("b")}}, false},
      {{{"OTEL_RESOURCE_ATTRIBUTES", "bad"}, {"OTEL_SERVICE_NAME", "b"}}, {{"service.name", std::string("b")}}, true},
  };
  for (const Case& c : cases) {
    EnvResource r = ResourceFromEnv(EnvOf(c.vars));
    EXPECT_EQ(r.resource.attributes, c.want) << c.vars.begin()->second;
    EXPECT_EQ(r.error.has_value(), c.error) << c.vars.begin()->second;
  }
}

}  // namespace
}  // namespace backend::tracing
