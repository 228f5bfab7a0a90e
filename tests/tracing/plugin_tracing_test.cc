// Tracing through the real plugin executable: the host's trace context in the
// call metadata, the server and wrapper spans as an OTLP collector receives
// them, the propagation formats, unsampled parents, a collector that is down,
// and the start-up failures of the tracing set-up.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend.grpc.pb.h"
#include "httpclient/recording_server.h"
#include "otlp_receiver.h"
#include "plugin_client.h"
#include "plugin_process.h"
#include "sample_api.h"

namespace {

using testsupport::FindSpan;
using testsupport::HexOf;
using testsupport::OtlpReceiver;
using testsupport::ReceivedSpan;

constexpr char kToken[] = "tracing-test-token";
constexpr char kTraceHex[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kParentHex[] = "00f067aa0ba902b7";

pluginv2::QueryDataRequest QueryRequest(const std::string& json_data,
                                        const std::map<std::string, std::string>& secrets,
                                        const std::string& query) {
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_orgid(3);
  pc->set_pluginid("vantor-korimo-datasource");
  pc->mutable_user()->set_name("Ann");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(7);
  ds->set_uid("ds-uid");
  ds->set_name("Korimo DS");
  ds->set_jsondata(json_data);
  for (const auto& [k, v] : secrets) (*ds->mutable_decryptedsecurejsondata())[k] = v;
  ds->set_lastupdatedms(1);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(query);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  q->mutable_timerange()->set_fromepochms(now - 3600000);
  q->mutable_timerange()->set_toepochms(now);
  return req;
}

pluginv2::QueryDataRequest QueryRequest() {
  return QueryRequest(R"({"services":{"mgmt":{"server":{"id":"mgmt"},"auth":{"id":"mgmt_bearer"}}}})",
                      {{"mgmt.token", kToken}}, R"({"serviceId":"mgmt","queryType":"organizations"})");
}

class PluginTracingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(api_.ok()); }

  // Starts the plugin with tracing to the test receiver, unless `env` holds
  // a VT_INSTANCE_OTLP_ADDRESS of its own; `tracing` false: without one.
  void Start(std::map<std::string, std::string> env, bool tracing = true) {
    env.emplace("VT_KORIMO_API_URL", api_.base_url());
    if (tracing) env.emplace("VT_INSTANCE_OTLP_ADDRESS", receiver_.address());
    env.emplace("OTEL_BSP_SCHEDULE_DELAY", "20");
    pluginhost::StartOptions o;
    o.executable = VK_PLUGIN_EXE;
    o.env = std::move(env);
    o.on_stderr_line = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    auto p = pluginhost::PluginProcess::Start(std::move(o));
    ASSERT_TRUE(p) << p.error().Text();
    process_ = std::move(*p);
    auto c = pluginhost::PluginClient::Connect(process_->handshake().Target(), std::chrono::seconds(10));
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::move(*c);
  }

  // QueryData with the given call metadata; expects the query to succeed.
  void Query(const std::map<std::string, std::string>& metadata,
             const pluginv2::QueryDataRequest& request = QueryRequest()) {
    auto stub = pluginv2::Data::NewStub(client_->channel());
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    for (const auto& [k, v] : metadata) cc.AddMetadata(k, v);
    pluginv2::QueryDataResponse resp;
    grpc::Status st = stub->QueryData(&cc, request, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(resp.responses().at("A").error(), "");
  }

  // Stops the plugin through the controller; returns its exit status.
  int Stop() {
    client_->Shutdown();
    client_.reset();
    std::optional<int> status = process_->WaitExit(std::chrono::seconds(15));
    if (!status) return process_->Kill();
    return *status;
  }

  std::vector<ReceivedSpan> WaitForSpans(const std::vector<std::string>& names) {
    return receiver_.WaitFor([&](const std::vector<ReceivedSpan>& spans) {
      for (const std::string& n : names)
        if (!FindSpan(spans, n)) return false;
      return true;
    });
  }

  std::string Log() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const std::string& l : log_) all += l + "\n";
    return all;
  }

  OtlpReceiver receiver_;
  sampleapi::SampleApi api_{{.token = kToken}};
  // The plugin's standard error lines, written by the process's reader
  // thread until process_ is destroyed: declared before it, so they outlive it.
  std::mutex mu_;
  std::vector<std::string> log_;
  std::unique_ptr<pluginhost::PluginProcess> process_;
  std::unique_ptr<pluginhost::PluginClient> client_;
};

TEST_F(PluginTracingTest, QueryContinuesTheHostTraceWithServerAndWrapperSpans) {
  Start({});
  Query({{"traceparent", std::string("00-") + kTraceHex + "-" + kParentHex + "-01"},
         {"tenantid", "tenant-1"}});
  auto spans = WaitForSpans({"pluginv2.Data/QueryData", "sdk.queryData"});
  const ReceivedSpan* server = FindSpan(spans, "pluginv2.Data/QueryData");
  const ReceivedSpan* sdk = FindSpan(spans, "sdk.queryData");
  ASSERT_TRUE(server && sdk) << spans.size();

  EXPECT_EQ(HexOf(server->span.trace_id()), kTraceHex);
  EXPECT_EQ(HexOf(server->span.parent_span_id()), kParentHex);
  EXPECT_EQ(server->span.kind(), testsupport::otlp::trace::v1::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(server->span.flags() & 0x300u, 0x300u);  // the parent came from the host
  EXPECT_EQ(server->Attr("rpc.system"), "grpc");
  EXPECT_EQ(server->Attr("rpc.service"), "pluginv2.Data");
  EXPECT_EQ(server->Attr("rpc.method"), "QueryData");
  EXPECT_EQ(server->Attr("rpc.grpc.status_code"), "0");
  EXPECT_EQ(server->Attr("kilnwatch.profile.id"), HexOf(server->span.span_id()));
  EXPECT_EQ(server->scope.name(), "vantor-plugin-sdk/grpc-server");

  EXPECT_EQ(HexOf(sdk->span.trace_id()), kTraceHex);
  EXPECT_EQ(sdk->span.parent_span_id(), server->span.span_id());
  EXPECT_EQ(sdk->Attr("plugin_id"), "vantor-korimo-datasource");
  EXPECT_EQ(sdk->Attr("org_id"), "3");
  EXPECT_EQ(sdk->Attr("datasource_name"), "Korimo DS");
  EXPECT_EQ(sdk->Attr("datasource_uid"), "ds-uid");
  EXPECT_EQ(sdk->Attr("user"), "Ann");
  EXPECT_EQ(sdk->Attr("tenant_id"), "tenant-1");
  EXPECT_EQ(sdk->Attr("request_status"), "ok");
  EXPECT_EQ(sdk->Attr("status_source"), "plugin");
  EXPECT_FALSE(sdk->HasAttr("kilnwatch.profile.id"));  // only the local root has it
  EXPECT_EQ(sdk->scope.name(), "vantor-korimo-datasource");

  EXPECT_EQ(sdk->ResourceAttr("service.name"), "vantor-korimo-datasource");
  EXPECT_FALSE(sdk->ResourceAttr("service.version").empty());
  EXPECT_EQ(sdk->ResourceAttr("telemetry.sdk.language"), "cpp");

  EXPECT_EQ(Stop(), 0);
  // The host's trace ID reaches the request's log record.
  EXPECT_NE(Log().find(std::string("\"traceID\":\"") + kTraceHex + "\""), std::string::npos) << Log();
  EXPECT_NE(Log().find("Tracing enabled"), std::string::npos);
}

TEST_F(PluginTracingTest, JaegerPropagationReadsUberTraceID) {
  Start({{"VT_INSTANCE_OTLP_PROPAGATION", "jaeger"}});
  // The W3C header is not read with only Jaeger configured.
  Query({{"uber-trace-id", std::string(kTraceHex) + ":" + kParentHex + ":0:1"},
         {"traceparent", "00-11111111111111111111111111111111-2222222222222222-01"}});
  auto spans = WaitForSpans({"pluginv2.Data/QueryData", "sdk.queryData"});
  const ReceivedSpan* server = FindSpan(spans, "pluginv2.Data/QueryData");
  ASSERT_TRUE(server);
  EXPECT_EQ(HexOf(server->span.trace_id()), kTraceHex);
  EXPECT_EQ(HexOf(server->span.parent_span_id()), kParentHex);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(PluginTracingTest, UnsampledParentExportsNothingOfItsTrace) {
  Start({});
  const std::string unsampled = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  Query({{"traceparent", "00-" + unsampled + "-" + kParentHex + "-00"}});
  Query({{"traceparent", std::string("00-") + kTraceHex + "-" + kParentHex + "-01"}});
  auto spans = WaitForSpans({"pluginv2.Data/QueryData", "sdk.queryData"});
  EXPECT_EQ(Stop(), 0);
  // Everything queued is exported at shutdown; the unsampled call left nothing.
  int of_sampled_trace = 0;
  for (const ReceivedSpan& s : receiver_.spans()) {
    EXPECT_NE(HexOf(s.span.trace_id()), unsampled) << s.span.name();
    if (HexOf(s.span.trace_id()) == kTraceHex) ++of_sampled_trace;
  }
  EXPECT_EQ(of_sampled_trace, 2);
}

TEST_F(PluginTracingTest, ShutdownExportsWhatIsQueued) {
  // Nothing would leave on its own for ten minutes.
  Start({{"OTEL_BSP_SCHEDULE_DELAY", "600000"}});
  Query({{"traceparent", std::string("00-") + kTraceHex + "-" + kParentHex + "-01"}});
  EXPECT_TRUE(receiver_.spans().empty());
  EXPECT_EQ(Stop(), 0);
  auto spans = receiver_.spans();
  EXPECT_TRUE(FindSpan(spans, "pluginv2.Data/QueryData"));
  EXPECT_TRUE(FindSpan(spans, "sdk.queryData"));
  EXPECT_NE(Log().find("Closing tracing"), std::string::npos);
}

TEST_F(PluginTracingTest, CollectorDownLeavesQueriesAndShutdownUnaffected) {
  int port;
  {
    OtlpReceiver gone;
    port = std::stoi(gone.address().substr(gone.address().rfind(':') + 1));
  }
  Start({{"VT_INSTANCE_OTLP_ADDRESS", "127.0.0.1:" + std::to_string(port)}});
  for (int i = 0; i < 3; ++i) Query({});
  EXPECT_EQ(Stop(), 0);
}

// A spec with one service that authenticates with OAuth2 client
// credentials, its token endpoint and its API on loopback servers; the spec
// file lives as long as the fixture.
class OAuth2TracingTest : public PluginTracingTest {
 protected:
  void SetUp() override {
    PluginTracingTest::SetUp();
    token_.Reply(200, R"({"access_token":"api-token","token_type":"bearer","expires_in":3600})");
    api_server_.Reply(200, R"([{"id":1,"name":"one"}])");
    spec_file_ = ::testing::TempDir() + "/oauth2-tracing-spec-" + std::to_string(::getpid()) + ".json";
    std::ofstream(spec_file_) << R"({"name":"OAuth2 API","services":["api"],"$defs":{)"
                              << R"("services":{"api":{"type":"rest","servers":["api"],"queries":["items"]}},)"
                              << R"("servers":{"api":{"url":")" << api_server_.Url()
                              << R"(/v1","authMethods":["oauth"]}},)"
                              << R"("authMethods":{"oauth":{"type":"oauth2_client_credentials","tokenUrl":")"
                              << token_.Url() << R"(/token","clientId":"cid"}},)"
                              << R"("queries":{"items":{"path":"/items","method":"GET"}}}})";
  }
  void TearDown() override { std::remove(spec_file_.c_str()); }

  void StartWithSpec(bool tracing) { Start({{"VT_KORIMO_SPEC_FILE", spec_file_}}, tracing); }
  void QueryItems(const std::map<std::string, std::string>& metadata) {
    Query(metadata, QueryRequest("{}", {{"api.clientSecret", "client-secret"}},
                                 R"({"serviceId":"api","queryType":"items"})"));
  }

  testing_support::RecordingServer token_;
  testing_support::RecordingServer api_server_;
  std::string spec_file_;
};

// The token request and the API request each get a client span below
// "sdk.queryData", with the transport's events, and each carries the trace
// context of its own span to its server.
TEST_F(OAuth2TracingTest, OutgoingRequestsHaveClientSpansAndCarryTheTrace) {
  StartWithSpec(true);
  QueryItems({{"traceparent", std::string("00-") + kTraceHex + "-" + kParentHex + "-01"}});
  auto spans = receiver_.WaitFor([](const std::vector<ReceivedSpan>& got) {
    int outgoing = 0;
    for (const ReceivedSpan& s : got) outgoing += s.span.name() == "HTTP Outgoing Request";
    return outgoing == 2 && FindSpan(got, "sdk.queryData");
  });
  EXPECT_EQ(Stop(), 0);
  const ReceivedSpan* sdk = FindSpan(spans, "sdk.queryData");
  ASSERT_TRUE(sdk);
  ASSERT_EQ(token_.Count(), 1u);
  ASSERT_EQ(api_server_.Count(), 1u);
  struct Hop {
    const char* what;
    testing_support::RecordedRequest request;
    std::string url, method;
  } hops[] = {
      {"token", token_.Requests()[0], token_.Url() + "/token", "POST"},
      {"api", api_server_.Requests()[0], api_server_.Url() + "/v1/items", "GET"},
  };
  for (const Hop& hop : hops) {
    SCOPED_TRACE(hop.what);
    const ReceivedSpan* client = nullptr;
    for (const ReceivedSpan& s : spans)
      if (s.span.name() == "HTTP Outgoing Request" && s.Attr("http.url") == hop.url) client = &s;
    ASSERT_TRUE(client) << hop.url;
    EXPECT_EQ(client->span.kind(), testsupport::otlp::trace::v1::Span::SPAN_KIND_CLIENT);
    EXPECT_EQ(HexOf(client->span.trace_id()), kTraceHex);
    EXPECT_EQ(client->span.parent_span_id(), sdk->span.span_id());
    EXPECT_EQ(client->Attr("http.method"), hop.method);
    EXPECT_EQ(client->Attr("http.status_code"), "200");
    EXPECT_EQ(client->span.status().code(), testsupport::otlp::trace::v1::Status::STATUS_CODE_UNSET);
    std::vector<std::string> events;
    for (const auto& e : client->span.events()) events.push_back(e.name());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "http.getconn.start");
    EXPECT_EQ(events.back(), "http.receive.done");
    EXPECT_NE(std::find(events.begin(), events.end(), "http.send.start"), events.end());
    EXPECT_EQ(hop.request.Header("traceparent"),
              std::string("00-") + kTraceHex + "-" + HexOf(client->span.span_id()) + "-01");
  }
  EXPECT_EQ(hops[1].request.Header("Authorization"), "Bearer api-token");
}

// Without tracing the requests carry no trace context, also when the host's
// call came with one.
TEST_F(OAuth2TracingTest, TracingOffSendsNoTraceContext) {
  StartWithSpec(false);
  QueryItems({{"traceparent", std::string("00-") + kTraceHex + "-" + kParentHex + "-01"}});
  EXPECT_EQ(Stop(), 0);
  ASSERT_EQ(api_server_.Count(), 1u);
  for (const auto& r : {token_.Requests().at(0), api_server_.Requests().at(0)}) {
    EXPECT_FALSE(r.HasHeader("traceparent")) << r.path;
    EXPECT_FALSE(r.HasHeader("tracestate")) << r.path;
  }
  EXPECT_EQ(receiver_.exports(), 0);
  EXPECT_EQ(Log().find("Tracing enabled"), std::string::npos);
}

TEST(PluginTracingStartTest, SetupFailuresStopTheStart) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{{"VT_INSTANCE_OTLP_SAMPLER_TYPE", "bogus"}},
       "setup tracer: new trace provider: new otel SamplerType: invalid SamplerType type: bogus"},
      {{{"VT_INSTANCE_OTLP_SAMPLER_PARAM", "0.5"}},
       "setup tracer: new trace provider: new otel SamplerType: invalid Param for const SamplerType - must be 0 "
       "or 1: 0.500000"},
      {{{"VT_INSTANCE_OTLP_SAMPLER_TYPE", "rateLimiting"}, {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "-2"}},
       "setup tracer: new trace provider: new otel SamplerType: invalid Param for rateLimiting SamplerType - must "
       "be a finite number of 0 or more: -2"},
      {{{"VT_INSTANCE_OTLP_PROPAGATION", "w3c,b3"}},
       "setup tracer: new propagator format: unsupported OpenTelemetry propagator: \\\"b3\\\""},
  };
  for (Case c : cases) {
    c.env.emplace("VT_INSTANCE_OTLP_ADDRESS", "127.0.0.1:1");
    c.env.emplace("VT_INSTANCE_OTLP_SAMPLER_PARAM", "1");
    std::mutex mu;
    std::string log;
    pluginhost::StartOptions o;
    o.executable = VK_PLUGIN_EXE;
    o.env = c.env;
    o.handshake_timeout = std::chrono::seconds(10);
    o.on_stderr_line = [&](std::string_view line) {
      std::lock_guard lock(mu);
      log += std::string(line) + "\n";
    };
    auto p = pluginhost::PluginProcess::Start(std::move(o));
    ASSERT_FALSE(p) << c.message;
    EXPECT_NE(p.error().Text().find("exited with status 1"), std::string::npos) << p.error().Text();
    std::lock_guard lock(mu);
    EXPECT_NE(log.find("\"@level\":\"error\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"@message\":\"" + c.message + "\""), std::string::npos) << log;
  }
}

}  // namespace
