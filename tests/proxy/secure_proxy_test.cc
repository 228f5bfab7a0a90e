// Factory-built HTTP clients through a real secure SOCKS proxy on loopback:
// microsocks with a user and password behind stunnel, which demands a client
// certificate and TLS 1.3. The answers, every way a dial can fail with its
// code, the proxy's certificate check, and the tunnels' life.
#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/httpclient/factory.h"
#include "backend/proxy/instrumented.h"
#include "httpclient/recording_server.h"
#include "httpclient/tls_server.h"
#include "proxy/dial_metrics.h"
#include "support/secure_socks_proxy.h"
#include "support/stall_server.h"

namespace backend::proxy {
namespace {

using namespace std::chrono_literals;
namespace httpclient = backend::httpclient;

using testsupport::SharedProxyCertificates;

ClientCfg TunnelCfg(const std::string& address) {
  const auto& certs = SharedProxyCertificates();
  return ClientCfg{.ClientCertVal = certs.client().cert,
                   .ClientKeyVal = certs.client().key,
                   .RootCAsVals = {certs.ca().cert},
                   .ProxyAddress = address,
                   .ServerName = "proxy.test"};
}

httpclient::Options ProxiedOptions(const std::string& datasource, ClientCfg cfg,
                                   std::string password = "proxy-pass",
                                   core::Duration timeout = 5s) {
  Options p;
  p.Enabled = true;
  p.DatasourceName = datasource;
  p.DatasourceType = "test-type";
  p.Auth = AuthOptions{"proxy-user", std::move(password)};
  p.Timeouts = TimeoutOptions{timeout, 30s};
  p.ClientCfg = std::move(cfg);
  httpclient::Options o;
  o.ProxyOptions = std::move(p);
  return o;
}

core::Result<httpclient::Response> Get(const httpclient::Client& client, const std::string& url) {
  auto req = httpclient::NewRequest(core::Context::Background(), "GET", url);
  if (!req) return core::Fail(req.error());
  return client.Do(*req);
}

class SecureProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    proxy_ = new testsupport::SecureSocksProxy(SharedProxyCertificates());
  }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(SharedProxyCertificates().ok()) << "openssl could not make certificates";
    ASSERT_TRUE(proxy_->ok()) << "microsocks or stunnel4 did not start";
  }
  static testsupport::SecureSocksProxy* proxy_;
};
testsupport::SecureSocksProxy* SecureProxyTest::proxy_ = nullptr;

TEST_F(SecureProxyTest, RequestsReachTheTargetThroughTheTunnel) {
  testing_support::RecordingServer api(/*keep_alive=*/true);
  api.Reply(200, R"({"ok":true})");
  auto client = httpclient::New(ProxiedOptions("ds-tunnel", TunnelCfg(proxy_->Address())));
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  for (int i = 0; i < 3; ++i) {
    auto resp = Get(**client, api.Url() + "/v1/things");
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->body, R"({"ok":true})");
  }
  // The pooled connection (and its tunnel) carried all three.
  EXPECT_EQ(proxytest::DialCount("0", "ds-tunnel"), 1u);
  EXPECT_EQ(api.Count(), 3u);

  // Many at once, each on a connection of its own when needed.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto resp = Get(**client, api.Url() + "/v1/things");
        if (resp && resp->status_code == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 18);
}

// TLS to the remote service runs inside the tunnel as it would directly.
TEST_F(SecureProxyTest, HttpsToTheTargetRunsInsideTheTunnel) {
  testing_support::TestCertificates target_certs;
  ASSERT_TRUE(target_certs.ok());
  testing_support::OpensslServer target(target_certs.server(), {"-tls1_3"});
  ASSERT_TRUE(target.running());
  httpclient::Options opts = ProxiedOptions("ds-https", TunnelCfg(proxy_->Address()));
  opts.TLS = httpclient::TLSOptions{.CACertificate = target_certs.server().cert,
                                    .ServerName = "server.test"};
  auto client = httpclient::New(opts);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto resp = Get(**client, target.Url());
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(proxytest::DialCount("0", "ds-https"), 1u);
}

// Without a configured server name the proxy's certificate must carry the
// host of the proxy address: a name it has passes, an address it lacks fails.
TEST_F(SecureProxyTest, EmptyServerNameChecksTheProxyAddressHost) {
  testing_support::RecordingServer api;
  ClientCfg by_name = TunnelCfg("localhost:" + std::to_string(proxy_->tls_port()));
  by_name.ServerName.clear();
  auto named = httpclient::New(ProxiedOptions("ds-name-from-address", by_name));
  ASSERT_TRUE(named.has_value()) << named.error().Text();
  auto ok = Get(**named, api.Url() + "/");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->status_code, 200);

  ClientCfg by_ip = TunnelCfg(proxy_->Address());
  by_ip.ServerName.clear();
  auto unnamed = httpclient::New(ProxiedOptions("ds-ip-not-in-cert", by_ip));
  ASSERT_TRUE(unnamed.has_value()) << unnamed.error().Text();
  auto refused = Get(**unnamed, api.Url() + "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("tls: failed to verify certificate: IP address mismatch"),
            std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(proxytest::DialCount("socks_unknown_error", "ds-ip-not-in-cert"), 1u);
  EXPECT_EQ(api.Count(), 1u);
}

// Every way the road through the proxy can fail, with what the request
// reports and the code the dial is counted under.
TEST_F(SecureProxyTest, FailuresReportClearlyWithTheirCodes) {
  testing_support::RecordingServer api;
  testsupport::SecureSocksProxy tls12(SharedProxyCertificates(), {.tls12_only = true});
  ASSERT_TRUE(tls12.ok());
  testsupport::StallServer stalled;
  ASSERT_TRUE(stalled.ok());
  const std::string stalled_address = stalled.Url().substr(std::string("http://").size());
  const std::string dead_address = "127.0.0.1:" + std::to_string(testing_support::ClosedPort());
  const std::string refused_target = "http://127.0.0.1:" + std::to_string(testing_support::ClosedPort()) + "/";
  const auto& certs = SharedProxyCertificates();

  struct Case {
    const char* name;
    httpclient::Options opts;
    std::string target;
    std::string error_part;
    std::string code;
  };
  auto cfg_with = [](ClientCfg cfg, auto change) {
    change(cfg);
    return cfg;
  };
  const std::string good = proxy_->Address();
  std::vector<Case> cases = {
      {"wrong password", ProxiedOptions("ds-f-password", TunnelCfg(good), "wrong"), api.Url() + "/",
       "->127.0.0.1:" + std::to_string(api.port()) + ": username/password authentication failed",
       "socks_unknown_error"},
      {"target refuses", ProxiedOptions("ds-f-refused", TunnelCfg(good)), refused_target,
       ": connection refused", "5"},
      {"proxy speaks only TLS 1.2", ProxiedOptions("ds-f-tls12", TunnelCfg(tls12.Address())),
       api.Url() + "/", ": tls: tlsv1 alert protocol version", "socks_unknown_error"},
      {"proxy is down", ProxiedOptions("ds-f-dead", TunnelCfg(dead_address)), api.Url() + "/",
       ": dial tcp " + dead_address + ": connect: connection refused", "5"},
      {"proxy stalls", ProxiedOptions("ds-f-stall", TunnelCfg(stalled_address), "proxy-pass", 300ms),
       api.Url() + "/", ": i/o timeout", "io_timeout_error"},
      {"proxy certificate of another name",
       ProxiedOptions("ds-f-name", cfg_with(TunnelCfg(good), [](ClientCfg& c) { c.ServerName = "other.test"; })),
       api.Url() + "/", ": tls: failed to verify certificate: hostname mismatch", "socks_unknown_error"},
      {"proxy certificate from an untrusted CA",
       ProxiedOptions("ds-f-ca", cfg_with(TunnelCfg(good), [&](ClientCfg& c) { c.RootCAsVals = {certs.other_ca().cert}; })),
       api.Url() + "/", ": tls: failed to verify certificate: ",
       "socks_unknown_error"},
      {"client certificate the proxy does not trust",
       ProxiedOptions("ds-f-client", cfg_with(TunnelCfg(good), [&](ClientCfg& c) {
                        c.ClientCertVal = certs.stranger().cert;
                        c.ClientKeyVal = certs.stranger().key;
                      })),
       // In TLS 1.3 the proxy refuses the certificate after the client's
       // handshake is done: its alert, or a reset that overtakes it.
       api.Url() + "/", "socks connect tcp " + good + "->", "socks_unknown_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = httpclient::New(c.opts);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    const auto start = std::chrono::steady_clock::now();
    auto resp = Get(**client, c.target);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(resp.has_value());
    const std::string text = resp.error().Text();
    EXPECT_TRUE(text.starts_with("Get \"" + c.target + "\": socks connect tcp ")) << text;
    EXPECT_NE(text.find(c.error_part), std::string::npos) << text;
    EXPECT_EQ(text.find("proxy-pass"), std::string::npos) << text;
    EXPECT_EQ(proxytest::DialCount(c.code, c.opts.ProxyOptions->DatasourceName), 1u) << text;
  }
  EXPECT_EQ(api.Count(), 0u);
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Destroying the transport ends every tunnel: no descriptor and no thread
// of it is left.
TEST_F(SecureProxyTest, TunnelsEndWithTheTransport) {
  const size_t fds_before = CountEntries("/proc/self/fd");
  {
    testing_support::RecordingServer api(/*keep_alive=*/true);
    // The server starts its worker threads with its first connection.
    ASSERT_TRUE(httplib::Client("127.0.0.1", api.port()).Get("/"));
    const size_t threads_with_api = CountEntries("/proc/self/task");
    {
      auto client = httpclient::New(ProxiedOptions("ds-lifetime", TunnelCfg(proxy_->Address())));
      ASSERT_TRUE(client.has_value()) << client.error().Text();
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] { EXPECT_TRUE(Get(**client, api.Url() + "/").has_value()); });
      }
      for (auto& t : threads) t.join();
      EXPECT_GT(CountEntries("/proc/self/fd"), fds_before);  // pooled connections and tunnels
    }
    // The transport joins its tunnel threads when it goes. (Threads are
    // counted while the API server's workers run: a sanitizer's runtime may
    // start a thread of its own with the first ones.)
    EXPECT_EQ(CountEntries("/proc/self/task"), threads_with_api);
    // The API server in this process keeps its ends of the tunnelled
    // connections until the proxy passes the close on, which the proxy may
    // take its time over; stopping the server closes them, so that what is
    // left below is what the transport held.
  }
  for (int i = 0; i < 500 && CountEntries("/proc/self/fd") != fds_before; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds_before);
}

}  // namespace
}  // namespace backend::proxy
