// A data source that switches the secure SOCKS proxy on sends its services'
// requests, OAuth2 token requests included, through the proxy that the call's
// host configuration names (a real microsocks behind stunnel); one without
// the switch keeps the process-wide default client.
#include <gtest/gtest.h>

#include <string>

#include "backend/callcontext.h"
#include "backend/metrics/defaults.h"
#include "backend/vantorcfg.h"
#include "httpclient/recording_server.h"
#include "pluginclient/client.h"
#include "support/secure_socks_proxy.h"

namespace pluginclient {
namespace {

using testing_support::RecordedRequest;
using testing_support::RecordingServer;

uint64_t Dials(const std::string& code, const std::string& datasource) {
  std::vector<backend::metrics::MetricFamily> families;
  (void)backend::metrics::SecureSocksDialHistogram().Collect(families);
  for (const auto& f : families) {
    for (const auto& s : f.samples) {
      bool c = false, d = false;
      for (const auto& l : s.labels) {
        c = c || (l.name == "code" && l.value == code);
        d = d || (l.name == "datasource" && l.value == datasource);
      }
      if (c && d) return s.count;
    }
  }
  return 0;
}

core::Context HostConfigFor(const testsupport::ProxyCertificates& certs, const std::string& address) {
  backend::VantorCfg::Map map = {
      {"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
      {"VT_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", address},
      {"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy.test"},
      {"VT_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS", certs.ca().cert},
      {"VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL", certs.client().cert},
      {"VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", certs.client().key}};
  return backend::WithVantorConfig(core::Context::Background(),
                                   std::make_shared<const backend::VantorCfg>(std::move(map)));
}

// One OAuth2 service and one bearer service on the same server.
std::string TwoServices(const std::string& url) {
  return R"({"name":"T","services":["o","b"],"$defs":{"services":{)"
         R"("o":{"type":"rest","servers":["so"],"queries":["q"]},)"
         R"("b":{"type":"rest","servers":["sb"],"queries":["q"]}},)"
         R"("servers":{"so":{"url":")" + url + R"(/o","authMethods":["oa"]},)"
         R"("sb":{"url":")" + url + R"(/b","authMethods":["bb"]}},)"
         R"("authMethods":{"oa":{"type":"oauth2_client_credentials","tokenUrl":")" + url +
         R"(/token","clientId":"cid"},"bb":{"type":"bearer"}},)"
         R"("queries":{"q":{"path":"/items"}}}})";
}

backend::DataSourceInstanceSettings Settings(const std::string& name, const std::string& json) {
  backend::DataSourceInstanceSettings s;
  s.Name = name;
  s.Type = "korimo";
  s.UID = "uid-" + name;
  s.JSONData = json;
  s.DecryptedSecureJSONData = {{"o.clientSecret", "sec"},
                               {"b.token", "tok"},
                               {"secureSocksProxyPassword", "proxy-pass"}};
  return s;
}

TEST(ProxiedClientTest, ServicesAndTokenRequestsGoThroughTheProxy) {
  const testsupport::ProxyCertificates certs;
  ASSERT_TRUE(certs.ok()) << "openssl could not make certificates";
  testsupport::SecureSocksProxy proxy(certs);
  ASSERT_TRUE(proxy.ok()) << "microsocks or stunnel4 did not start";
  RecordingServer server;  // every answer closes its connection: one dial per request
  server.SetHandler([](const RecordedRequest& r, httplib::Response& res) {
    if (r.path == "/token") {
      res.set_content(R"({"access_token":"at","token_type":"bearer","expires_in":3600})",
                      "application/json");
    } else {
      res.set_content(R"({"items":[]})", "application/json");
    }
  });
  auto spec = pluginspec::Load(TwoServices(server.Url()));
  ASSERT_TRUE(spec.has_value()) << spec.error().Text();
  const core::Context ctx = HostConfigFor(certs, proxy.Address());

  auto proxied = New(ctx, *spec,
                     Settings("ds-proxied", R"({"enableSecureSocksProxy":true,"secureSocksProxyUsername":"proxy-user"})"));
  ASSERT_TRUE(proxied.has_value()) << proxied.error().Text();
  EXPECT_NE((*proxied)->FindService("b")->HTTPClient(), httpclient::DefaultClient());
  for (const char* id : {"o", "b"}) {
    SCOPED_TRACE(id);
    FetchResult r = (*proxied)->FindService(id)->Fetch(core::Context::Background(), "GET", "/items",
                                                       std::nullopt, {}, Query());
    ASSERT_TRUE(r.response.has_value()) << r.response.error().Text();
    EXPECT_EQ(r.response->status_code, 200);
  }
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/token");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer at");
  EXPECT_EQ(reqs[2].Header("Authorization"), "Bearer tok");
  // The token request, the OAuth2 service's request and the bearer one.
  EXPECT_EQ(Dials("0", "ds-proxied"), 3u);

  // The switch off: today's client, no dial through the proxy.
  auto plain = New(ctx, *spec, Settings("ds-plain", R"({"enableSecureSocksProxy":"true"})"));
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ((*plain)->FindService("b")->HTTPClient(), httpclient::DefaultClient());
  FetchResult r = (*plain)->FindService("b")->Fetch(core::Context::Background(), "GET", "/items",
                                                    std::nullopt, {}, Query());
  ASSERT_TRUE(r.response.has_value()) << r.response.error().Text();
  EXPECT_EQ(Dials("0", "ds-plain"), 0u);
}

// A data source that wants the proxy when no proxy is configured is not
// built at all: it never reaches its services around the proxy.
TEST(ProxiedClientTest, NoProxyConfigurationFailsTheClient) {
  ::unsetenv("VT_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS");
  auto spec = pluginspec::Load(TwoServices("http://127.0.0.1:1"));
  ASSERT_TRUE(spec.has_value());
  auto c = New(core::Context::Background(), *spec,
               Settings("ds-unconfigured", R"({"enableSecureSocksProxy":true})"));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "error creating http client. client config is not set");
}

}  // namespace
}  // namespace pluginclient
