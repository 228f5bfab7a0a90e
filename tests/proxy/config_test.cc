// The proxy's configuration edges: the environment configuration, the result
// codes of failed dials, the CONNECT request, and the errors of building a
// dialer from options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "backend/proxy/client.h"
#include "backend/proxy/environment.h"
#include "backend/proxy/instrumented.h"
#include "backend/proxy/op_error.h"
#include "backend/proxy/socks5.h"
#include "support/secure_socks_proxy.h"

namespace backend::proxy {
namespace {

namespace fs = std::filesystem;

using ::testsupport::SharedProxyCertificates;

// A folder with a few files for the environment cases, removed afterwards.
class TempFiles {
 public:
  TempFiles() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer rather than
    // a literal.
    std::string tmpl = (fs::temp_directory_path() / "vk-proxy-env-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  // Deletes the folder with everything in it, so paths handed out by Write are usable only while
  // this object lives.
  ~TempFiles() { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before the path is returned.
    std::ofstream(p) << text;
    return p.string();
  }
  // The tests write no file under this name, which makes the path a dependable "no such file"
  // inside an existing folder.
  std::string Missing() const { return (dir_ / "missing.pem").string(); }

 private:
  fs::path dir_;
};

// The certificate variables hold file paths, but the expected configuration holds the files'
// contents, so reading them is part of what is tested. With TLS in use, a missing setting or an
// unreadable file gives no configuration at all rather than a partial one.
TEST(ProxyEnvironmentTest, Configurations) {
  TempFiles files;
  const std::string cert = files.Write("cert.pem", "CERT"), key = files.Write("key.pem", "KEY"),
                    ca1 = files.Write("ca1.pem", "CA1"), ca2 = files.Write("ca2.pem", "CA2");
  using Env = std::map<std::string, std::string>;
  // The complete TLS setup from which most cases are derived. The root CA variable carries two
  // paths separated by a space, and they must come back as two entries in the same order.
  const Env secure = {{"VT_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "proxy:1080"},
                      {"VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", cert},
                      {"VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", key},
                      {"VT_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", ca1 + " " + ca2},
                      {"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy.test"}};
  // Takes the map by value, so each case changes its own copy and the base stays intact. A value
  // of nullopt removes the key, which differs from setting it to "".
  auto with = [](Env env, const std::string& key, const std::optional<std::string>& value) {
    if (value) env[key] = *value;
    else env.erase(key);
    return env;
  };
  const ClientCfg secure_cfg{.ClientCertVal = "CERT",
                             .ClientKeyVal = "KEY",
                             .RootCAsVals = {"CA1", "CA2"},
                             .ProxyAddress = "proxy:1080",
                             .ServerName = "proxy.test"};
  // The TLS fields stay empty here. Since whole configurations are compared, the case with both
  // TLS files and the insecure switch also proves that no file contents are carried over.
  const ClientCfg insecure_cfg{.ProxyAddress = "proxy:1080", .AllowInsecure = true};
  const std::string kEnabled = "VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED";
  const std::string kInsecure = "VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE";
  struct Case {
    const char* name;
    Env env;
    std::optional<ClientCfg> want;
  };
  // The two switches differ on unrecognised words: "yes" for the enable key turns the proxy off,
  // while "maybe" for the insecure key just reads as false and leaves TLS in force. An unset or
  // empty enable key does not turn the proxy off.
  const std::vector<Case> cases = {
      {"nothing set", {}, std::nullopt},
      {"everything for TLS, enable key unset", secure, secure_cfg},
      {"enabled with a true word", with(secure, kEnabled, "T"), secure_cfg},
      {"enabled false", with(secure, kEnabled, "false"), std::nullopt},
      {"enabled not a boolean word", with(secure, kEnabled, "yes"), std::nullopt},
      {"enabled empty counts as unset", with(secure, kEnabled, ""), secure_cfg},
      {"no address", with(secure, "VT_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", std::nullopt),
       std::nullopt},
      {"insecure needs only the address",
       {{"VT_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "proxy:1080"}, {kInsecure, "1"}},
       insecure_cfg},
      {"insecure wins over the TLS files", with(secure, kInsecure, "true"), insecure_cfg},
      {"insecure not a word reads false", with(secure, kInsecure, "maybe"), secure_cfg},
      {"no server name", with(secure, "VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", std::nullopt),
       std::nullopt},
      {"no client key", with(secure, "VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", std::nullopt),
       std::nullopt},
      {"unreadable CA file",
       with(secure, "VT_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", ca1 + " " + files.Missing()),
       std::nullopt},
      {"unreadable certificate file",
       with(secure, "VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", files.Missing()), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ClientCfgFromEnvironment([&](std::string_view name) -> std::optional<std::string> {
      // The map's default comparison takes only std::string keys, so the view has to be converted
      // for the lookup.
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.want);
  }
}

// The code is derived from the error's text, but only if a network-operation error is found in it;
// otherwise the result is "dial_error". A network-operation error that matches no row gives
// "socks_unknown_error".
TEST(DialCodeTest, CodesFollowTheTableOrder) {
  // Wraps the text in a network-operation error with fixed addresses, so the cases differ only in
  // the inner message.
  auto op = [](const std::string& inner) {
    return NetOpError("socks connect", "tcp", "127.0.0.1:1080", "api:443", core::Error(inner));
  };
  struct Case {
    core::Error err;
    std::string code;
  };
  // An unknown reply code is passed through as its number: "unknown code: 42" gives "42", and with
  // nothing after the colon it falls back to "socks_unknown_error". That row ranks below the EOF
  // one, so "unknown code: 9 then EOF" gives "eof_error".
  const std::vector<Case> cases = {
      {op("general SOCKS server failure"), "1"},
      {op("connection not allowed by ruleset"), "2"},
      {op("network unreachable"), "3"},
      {op("host unreachable"), "4"},
      {op("connection refused"), "5"},
      {op("dial tcp 127.0.0.1:1080: connect: connection refused"), "5"},
      {op("TTL expired"), "6"},
      {op("command not supported"), "7"},
      {op("address type not supported"), "8"},
      {op("EOF"), "eof_error"},
      {op("unexpected EOF"), "eof_error"},
      {op("dial tcp 127.0.0.1:1080: i/o timeout"), "io_timeout_error"},
      {op("operation was canceled"), "context_canceled_error"},
      {op("context canceled"), "context_canceled_error"},
      {op("unknown code: 42"), "42"},
      {op("unknown code: "), "socks_unknown_error"},
      {op("username/password authentication failed"), "socks_unknown_error"},
      {op("tls: tlsv1 alert protocol version"), "socks_unknown_error"},
      // The first row that matches wins.
      {op("connection refused after EOF"), "5"},
      {op("unknown code: 9 then EOF"), "eof_error"},
      // Found inside a wrapping error, too.
      {core::Errorf("Get \"http://api/\": %w", op("host unreachable")), "4"},
      // Not a network-operation error, whatever its text.
      {core::Error("connection refused"), "dial_error"},
      {core::Error("socks connect tcp x: address x: missing port in address"), "dial_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Text());
    EXPECT_EQ(DialCode(c.err), c.code);
  }
}

// The request is checked byte by byte: a fixed start, the address type, the address, then the port
// with its high byte first. Port 443 is 0x01bb and 8080 is 0x1f90. Names carry a length byte, 15
// or 0x0f for api.example.com, while IPv4 and IPv6 addresses go as 4 and 16 raw bytes.
TEST(Socks5Test, ConnectRequestNamesTheTarget) {
  using namespace std::literals;
  struct Case {
    std::string target;
    std::string want;  // empty: an error
  };
  // The literals are split after the length byte because a hex escape takes in every hex digit
  // that follows, and the "a" of "api" is one. The s suffix applies to the joined literal and
  // keeps its zero bytes, at which a plain C string would end. The 256-character name must fail
  // because one length byte reaches only 255.
  const std::vector<Case> cases = {
      // A name travels as a name: the proxy resolves it.
      {"api.example.com:443", "\x05\x01\x00\x03\x0f" "api.example.com" "\x01\xbb"s},
      {"localhost:8080", "\x05\x01\x00\x03\x09" "localhost" "\x1f\x90"s},
      {"10.1.2.3:80", "\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x50"s},
      {"[::1]:80", "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x50"s},
      {"api.example.com", ""},
      {"api.example.com:0", ""},
      {"api.example.com:70000", ""},
      {std::string(256, 'a') + ":80", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 40));
    auto req = ConnectRequest(c.target);
    // An empty string can stand for failure because a successful request is never empty.
    if (c.want.empty()) {
      EXPECT_FALSE(req.has_value());
    } else {
      ASSERT_TRUE(req.has_value()) << req.error().Text();
      EXPECT_EQ(*req, c.want);
    }
  }
  // A reply code without a text of its own keeps its number in the message; DialCode picks the
  // number out of this same wording.
  EXPECT_EQ(ReplyText(9), "unknown code: 9");
}

// Building a dialer: defaults, the enable switch, and every TLS setting that
// cannot make a client.
TEST(DialerConfigTest, BuildErrors) {
  ASSERT_TRUE(SharedProxyCertificates().ok()) << "openssl could not make certificates";
  // A case without a configuration falls back to the environment, so a proxy set up on the machine
  // running the tests would change its result. Without an address the environment yields no
  // configuration, whatever else is set.
  for (const char* v : {"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED",
                        "VT_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS"}) {
    ::unsetenv(v);
  }
  TempFiles files;
  const auto& certs = SharedProxyCertificates();
  // Readable PEM of the wrong kind: the file exists and parses as a block, but the block is a key
  // and not a certificate.
  const std::string key_as_ca = files.Write("key-as-ca.pem", certs.client().key);
  // The PEM frame is well formed but its content is no certificate. It therefore gets past the
  // "root ca is invalid" check and fails in the later step that adds it to the pool.
  const std::string bad_der =
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string bad_der_file = files.Write("bad-der.pem", bad_der);
  // Carries the PEM texts themselves, while by_file below names files with the same material. Both
  // ways must build, and their errors can differ: a certificate that cannot be added is reported
  // with its path only when it came from a file.
  const ClientCfg by_value{.ClientCertVal = certs.client().cert,
                           .ClientKeyVal = certs.client().key,
                           .RootCAsVals = {certs.ca().cert},
                           .ProxyAddress = "127.0.0.1:1080",
                           .ServerName = "proxy.test"};
  const ClientCfg by_file{.ClientCert = certs.client().cert_file.string(),
                          .ClientKey = certs.client().key_file.string(),
                          .RootCAs = {certs.ca().cert_file.string()},
                          .ProxyAddress = "127.0.0.1:1080",
                          .ServerName = "proxy.test"};
  // Works on a copy, so each case departs from a good configuration in just the settings its
  // lambda changes.
  auto with = [](ClientCfg cfg, auto change) {
    change(cfg);
    return cfg;
  };
  struct Case {
    const char* name;
    bool enabled;
    std::optional<ClientCfg> cfg;
    std::string error;  // empty: builds
  };
  // The first case has a complete configuration and still reports "proxy not enabled", so the
  // switch is checked before the configuration. Every root CA must be usable: one bad text after a
  // good one fails the whole build.
  const std::vector<Case> cases = {
      {"not enabled", false, by_value, "proxy not enabled"},
      {"no configuration here or in the environment", true, std::nullopt,
       "client config is not set"},
      {"CA texts", true, by_value, ""},
      {"CA files", true, by_file, ""},
      {"plain TCP needs no TLS material", true,
       ClientCfg{.ProxyAddress = "127.0.0.1:1080", .AllowInsecure = true}, ""},
      {"CA text starting with a key", true,
       with(by_value, [&](ClientCfg& c) { c.RootCAsVals = {certs.client().key + certs.ca().cert}; }),
       "instantiating tls dialer: root ca is invalid"},
      {"CA text without PEM", true, with(by_value, [](ClientCfg& c) { c.RootCAsVals = {"junk"}; }),
       "instantiating tls dialer: root ca is invalid"},
      {"CA text whose certificate does not parse", true,
       with(by_value, [&](ClientCfg& c) { c.RootCAsVals = {bad_der}; }),
       "instantiating tls dialer: failed to append CA certificate to pool"},
      {"second CA text bad", true,
       with(by_value, [&](ClientCfg& c) { c.RootCAsVals.push_back("junk"); }),
       "instantiating tls dialer: root ca is invalid"},
      {"CA file missing", true,
       with(by_file, [&](ClientCfg& c) { c.RootCAs = {files.Missing()}; }),
       "instantiating tls dialer: open " + files.Missing() + ": no such file or directory"},
      {"CA file holding a key", true, with(by_file, [&](ClientCfg& c) { c.RootCAs = {key_as_ca}; }),
       "instantiating tls dialer: root ca is invalid"},
      {"CA file whose certificate does not parse", true,
       with(by_file, [&](ClientCfg& c) { c.RootCAs = {bad_der_file}; }),
       "instantiating tls dialer: failed to append CA certificate " + bad_der_file},
      {"client key file missing", true,
       with(by_file, [&](ClientCfg& c) { c.ClientKey = files.Missing(); }),
       "instantiating tls dialer: open " + files.Missing() + ": no such file or directory"},
      {"no CA at all", true,
       with(by_value, [](ClientCfg& c) { c.RootCAsVals.clear(); }),
       "instantiating tls dialer: one or more root ca are required"},
      {"no client key", true, with(by_value, [](ClientCfg& c) { c.ClientKeyVal.clear(); }),
       "instantiating tls dialer: failed to find any PEM data in key input"},
      {"key of another certificate", true,
       with(by_value, [&](ClientCfg& c) { c.ClientKeyVal = certs.stranger().key; }),
       "instantiating tls dialer: private key does not match public key"},
      {"no server name: the proxy address names the host", true,
       with(by_value, [](ClientCfg& c) { c.ServerName.clear(); }), ""},
      {"no server name and no host to check against", true,
       with(by_value, [](ClientCfg& c) {
         c.ServerName.clear();
         c.ProxyAddress = ":1080";
       }),
       "instantiating tls dialer: no server name to check the proxy certificate against"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.Enabled = c.enabled;
    opts.ClientCfg = c.cfg;
    // Building is expected to succeed without a connection: the test starts no proxy on port 1080,
    // so only the settings decide the result.
    auto dialer = NewSecureSocksProxyContextDialer(opts);
    if (c.error.empty()) {
      ASSERT_TRUE(dialer.has_value()) << dialer.error().Text();
      // A result that holds a value could still hold an empty dialer, so this checks that there is
      // something to call.
      EXPECT_TRUE(static_cast<bool>(*dialer));
    } else {
      ASSERT_FALSE(dialer.has_value());
      EXPECT_EQ(dialer.error().Text(), c.error);
      // Key material never shows in an error.
      EXPECT_EQ(dialer.error().Text().find("PRIVATE KEY"), std::string::npos);
    }
  }
}

// Without options the client never touches a transport; with enabled
// options it replaces the transport's dialer, and a failure leaves it alone.
TEST(ProxyClientTest, ConfiguresOnlyWhenEnabled) {
  // Records whether the transport's own dialer was reached. The lambda holds it by reference, so
  // it has to be reset before each later phase or an earlier call would count again.
  bool original_called = false;
  const ContextDialer original = [&](const core::Context&, std::string_view, std::string_view) {
    original_called = true;
    return core::Result<int>(-1);
  };

  auto none = New(std::nullopt);
  EXPECT_FALSE(none->SecureSocksProxyEnabled());
  ContextDialer slot = original;
  // Configuring a client without options succeeds and does nothing, so callers need not ask first
  // whether the proxy is enabled. Asking it for a dialer directly, as below, is an error instead.
  ASSERT_TRUE(none->ConfigureSecureSocksHTTPProxy(slot).has_value());
  (void)slot(core::Context::Background(), "tcp", "a:1");
  EXPECT_TRUE(original_called);
  auto none_dialer = none->NewSecureSocksProxyContextDialer();
  ASSERT_FALSE(none_dialer.has_value());
  EXPECT_EQ(none_dialer.error().Text(), "proxy not enabled");

  // A configuration alone does not enable the proxy: Enabled is left at its default, and that
  // default has to mean off.
  Options disabled;
  disabled.ClientCfg = ClientCfg{.ProxyAddress = "127.0.0.1:1", .AllowInsecure = true};
  EXPECT_FALSE(New(disabled)->SecureSocksProxyEnabled());

  Options broken = disabled;
  broken.Enabled = true;
  // Turning insecure mode off makes TLS material necessary, and this configuration has none, so
  // building the dialer fails at the missing root CA.
  broken.ClientCfg->AllowInsecure = false;  // and no CA
  original_called = false;
  // Starts again from the original dialer, so the call after the failed configuration shows
  // whether the slot was left as it was.
  slot = original;
  auto st = New(broken)->ConfigureSecureSocksHTTPProxy(slot);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "instantiating tls dialer: one or more root ca are required");
  (void)slot(core::Context::Background(), "tcp", "a:1");
  EXPECT_TRUE(original_called);

  Options enabled = disabled;
  enabled.Enabled = true;
  original_called = false;
  slot = original;
  // The client returned by New is dropped at the end of this statement, so the dialer left in the
  // slot has to work without the test holding on to it.
  ASSERT_TRUE(New(enabled)->ConfigureSecureSocksHTTPProxy(slot).has_value());
  // The call must go to the proxy address, where the test expects a refusal on loopback port 1.
  // The error then shows both layers: the outer one names the proxy and the target a:1, the inner
  // one the TCP dial that failed.
  auto refused = slot(core::Context::Background(), "tcp", "a:1");
  EXPECT_FALSE(original_called);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "socks connect tcp 127.0.0.1:1->a:1: dial tcp 127.0.0.1:1: connect: connection refused");
}

}  // namespace
}  // namespace backend::proxy
