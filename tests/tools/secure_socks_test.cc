// The real plugin behind a secure SOCKS proxy: data sources that switch the
// proxy on, with the host configuration naming a tunnel (microsocks behind
// stunnel with a client certificate, TLS 1.3), query a loopback API through
// it; each way the road can fail fails only that data source's query, with
// a clear error and the dial counted under its code, while a data source
// without the switch is served directly all along.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "httpclient/recording_server.h"
#include "plugin_client.h"
#include "plugin_process.h"
#include "sample_api.h"
#include "settings.h"
#include "support/secure_socks_proxy.h"
#include "support/stall_server.h"

namespace {

// A spec like the compiled-in one whose server URL is the data source's
// variable "api", so that each data source names its own target.
constexpr const char* kSpec = R"({
  "name": "Korimo", "version": "0.0.1", "services": ["mgmt"],
  "$defs": {
    "services": {"mgmt": {"type": "rest", "name": "Korimo", "servers": ["mgmt"],
                          "queries": ["organizations"], "healthChecks": ["organizations"]}},
    "servers": {"mgmt": {"url": "{api}", "variables": [{"ref": "api"}],
                         "authMethods": ["mgmt_bearer"]}},
    "variables": {"api": {"name": "API"}},
    "authMethods": {"mgmt_bearer": {"type": "bearer", "name": "token"}},
    "queries": {"organizations": {"name": "orgs", "path": "/v1/organizations", "method": "GET",
                                  "params": []}}
  }
})";

// The value of the exposition line that starts with `series` and a blank, or -1.
double Sample(const std::string& text, const std::string& series) {
  // Looks for the series text followed by a blank and accepts a hit just at the start of a line.
  // With series "x_count" and the text "pre_x_count 3", the hit at offset 4 follows an underscore
  // and is passed over. std::stod stops at the newline, so the rest of the text does no harm.
  size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
    // Steps past the rejected hit; without this, find would return the same offset forever.
    at += series.size();
  }
  return -1;
}

// Each test gets its own certificates, proxies, servers and plugin process. The servers come up as
// members before SetUp runs, so SetUp first checks that they are usable and then starts the plugin
// against them.
class SecureSocksPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.ok()) << "openssl could not make certificates";
    ASSERT_TRUE(proxy_.ok() && tls12_proxy_.ok()) << "microsocks or stunnel4 did not start";
    ASSERT_TRUE(api_.ok() && stalled_.ok());
    // The plugin learns of the spec through its environment, so the file must be complete before
    // Start. The unnamed ofstream is closed at the end of its statement, which flushes it in time.
    const std::string spec_file = (certs_.dir() / "spec.json").string();
    std::ofstream(spec_file) << kSpec;
    pluginhost::StartOptions so;
    so.executable = std::string(VK_PLUGIN_DIST_DIR) + "/vantor-korimo-datasource";
    so.env["VT_KORIMO_SPEC_FILE"] = spec_file;
    auto p = pluginhost::PluginProcess::Start(so);
    ASSERT_TRUE(p) << p.error().Text();
    process_ = std::move(*p);
    auto c = pluginhost::PluginClient::Connect(process_->handshake().Target(), std::chrono::seconds(10));
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::move(*c);
  }
  // Runs even when SetUp stopped at a failed ASSERT, hence the null checks. After Shutdown the
  // process must end by itself with status 0.
  void TearDown() override {
    if (client_) (void)client_->Shutdown();
    if (process_) {
      EXPECT_EQ(process_->WaitExit(std::chrono::seconds(10)), 0);
    }
  }

  // The host configuration of a host whose proxy listens at `address`.
  std::map<std::string, std::string> HostConfig(const std::string& address) const {
    // The certificate and key entries carry the certs_ members cert and key themselves; the
    // address is the one entry that varies between callers.
    return {{"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
            {"VT_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", address},
            {"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy.test"},
            {"VT_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS", certs_.ca().cert},
            {"VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL", certs_.client().cert},
            {"VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", certs_.client().key}};
  }

  struct DataSource {
    int64_t id;
    std::string name;
    std::string api;
    // The defaults describe a data source that works through the proxy, so a case names just the
    // member it wants to spoil.
    bool proxied = true;
    std::string password = "proxy-pass";
    std::string extra_json = "";  // more jsonData members, with a leading comma
  };

  // Runs the data source's "organizations" query under the host
  // configuration `host`; the query's response.
  pluginv2::DataResponse Query(const DataSource& ds, const std::map<std::string, std::string>& host) {
    pluginhost::DataSourceSettings s;
    s.id = ds.id;
    s.uid = "uid-" + ds.name;
    s.name = ds.name;
    s.updated_ms = 1000;
    s.json_data = R"({"variables":{"api":")" + ds.api + R"("})" +
                  (ds.proxied ? R"(,"enableSecureSocksProxy":true,"secureSocksProxyUsername":"proxy-user")"
                              : "") +
                  ds.extra_json + "}";
    s.secure = {{"mgmt.token", "tok"}, {"secureSocksProxyPassword", ds.password}};
    pluginv2::QueryDataRequest req;
    pluginhost::FillPluginContext(s, req.mutable_plugincontext());
    for (const auto& [k, v] : host) (*req.mutable_plugincontext()->mutable_vantorconfig())[k] = v;
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(R"({"queryType":"organizations"})");
    q->mutable_timerange()->set_fromepochms(1700000000000);
    q->mutable_timerange()->set_toepochms(1700003600000);
    auto r = client_->QueryData(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    // A failed call gives an empty response whose error text is empty too. Callers that expect
    // success therefore also check that frames came back.
    if (!r || !r->responses().contains("A")) return {};
    return r->responses().at("A");
  }

  std::string Collect() {
    auto r = client_->CollectMetrics(pluginv2::CollectMetricsRequest());
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? r->metrics().prometheus() : "";
  }

  // Declaration order matters: both proxies are built from certs_, so it must come first. client_
  // comes after process_ and is therefore destroyed before it.
  testsupport::ProxyCertificates certs_;
  testsupport::SecureSocksProxy proxy_{certs_};
  testsupport::SecureSocksProxy tls12_proxy_{certs_, {.tls12_only = true}};
  testsupport::StallServer stalled_;
  sampleapi::SampleApi api_{{.token = "tok"}};
  std::unique_ptr<pluginhost::PluginProcess> process_;
  std::unique_ptr<pluginhost::PluginClient> client_;
};

TEST_F(SecureSocksPluginTest, ProxiedDataSourcesGoThroughTheTunnel) {
  const auto host = HostConfig(proxy_.Address());
  const DataSource direct{.id = 1, .name = "ds-direct", .api = api_.base_url(), .proxied = false};

  pluginv2::DataResponse ok = Query({.id = 2, .name = "ds-ok", .api = api_.base_url()}, host);
  EXPECT_EQ(ok.error(), "");
  EXPECT_GT(ok.frames_size(), 0);

  // Two separate closed ports: this one stands in for the proxy, the next one for the API behind a
  // working proxy.
  const std::string dead = "127.0.0.1:" + std::to_string(testing_support::ClosedPort());
  const std::string refused_api = "http://127.0.0.1:" + std::to_string(testing_support::ClosedPort());
  const std::string stalled = stalled_.Url().substr(std::string("http://").size());
  struct Case {
    DataSource ds;
    std::map<std::string, std::string> host;
    std::string error_part;
    std::string code;
  };
  // Each case has its own data source name, because the metrics below are looked up by name and
  // must show exactly one dial. A refusal carries code 5 both when the API behind the tunnel
  // refuses and when the proxy itself does.
  const std::vector<Case> cases = {
      {{.id = 3, .name = "ds-password", .api = api_.base_url(), .password = "wrong"}, host,
       ": username/password authentication failed", "socks_unknown_error"},
      {{.id = 4, .name = "ds-refused", .api = refused_api}, host, ": connection refused", "5"},
      {{.id = 5, .name = "ds-tls12", .api = api_.base_url()}, HostConfig(tls12_proxy_.Address()),
       ": tls: tlsv1 alert protocol version", "socks_unknown_error"},
      {{.id = 6, .name = "ds-dead", .api = api_.base_url()}, HostConfig(dead),
       ": dial tcp " + dead + ": connect: connection refused", "5"},
      {{.id = 7, .name = "ds-stalled", .api = api_.base_url(), .extra_json = R"(,"timeout":1)"},
       HostConfig(stalled), ": tls handshake: i/o timeout", "io_timeout_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ds.name);
    const auto start = std::chrono::steady_clock::now();
    pluginv2::DataResponse failed = Query(c.ds, c.host);
    // Bounds each failure, above all the stalled handshake, which ends through that data source's
    // own timeout of 1.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(failed.error().find("socks connect tcp "), std::string::npos) << failed.error();
    EXPECT_NE(failed.error().find(c.error_part), std::string::npos) << failed.error();
    // The error text must not give away the proxy password.
    EXPECT_EQ(failed.error().find("proxy-pass"), std::string::npos) << failed.error();
    // The others are served meanwhile.
    pluginv2::DataResponse served = Query(direct, {});
    EXPECT_EQ(served.error(), "");
    EXPECT_GT(served.frames_size(), 0);
  }

  // Collected once after the last query, so one snapshot holds the counts of the whole run.
  const std::string metrics = Collect();
  const std::string series = "vantor_secure_socks_requests_duration_count";
  auto count = [&](const std::string& code, const std::string& ds) {
    // The labels are matched as plain text, so their order is part of the check. A missing series
    // gives -1, which fails the comparison with 1 below.
    return Sample(metrics, series + R"({code=")" + code + R"(",datasource=")" + ds +
                               R"(",datasource_type="vantor-korimo-datasource"})");
  };
  EXPECT_EQ(count("0", "ds-ok"), 1) << metrics;
  for (const Case& c : cases) EXPECT_EQ(count(c.code, c.ds.name), 1) << c.ds.name << "\n" << metrics;
  EXPECT_EQ(metrics.find(R"(datasource="ds-direct")"), std::string::npos);
}

}  // namespace
