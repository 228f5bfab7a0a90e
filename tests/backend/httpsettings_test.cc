// The data-source HTTP settings: parsing edge cases, the conversions into
// client options (data source, app), the proxy options, and a client built
// from them against a recording server.
#include "backend/httpsettings.h"

#include <gtest/gtest.h>

#include "backend/callcontext.h"
#include "backend/forwardedheaders.h"
#include "backend/httpclient/factory.h"
#include "backend/proxysettings.h"
#include "httpclient/recording_server.h"

namespace backend {
namespace {

using std::chrono::seconds;

// Follows data-source settings from their JSON text and decrypted secrets, through HTTPSettings
// and client options, to the request a client finally sends. Reading is lenient towards single
// keys: a value of the wrong type does not fail the parse, while text that is not a JSON object
// does. Proxy options also draw on the host configuration, which travels in the call's context and
// not in the data source, so those tests build a context first. An unreadable host configuration
// fails the conversion as well.
HTTPSettings MustParse(std::optional<std::string_view> json, const StringMap& secure = {}) {
  auto s = ParseHTTPSettings(json, secure);
  // The error text is evaluated when the check fails, so error() is not asked for on a good
  // result.
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  // The check above records a failure but does not leave the function, so defaults are returned
  // and the test can go on without reading a missing value.
  return s.value_or(HTTPSettings{});
}

TEST(HTTPSettingsTest, MissingKeysTakeTheDefaults) {
  // No JSON at all, an empty object and a JSON null are treated alike: no key is present.
  for (std::optional<std::string_view> json : {std::optional<std::string_view>(), {"{}"}, {"null"}}) {
    HTTPSettings s = MustParse(json);
    EXPECT_EQ(s.Access, "proxy");
    EXPECT_EQ(s.Timeout, seconds(30));
    EXPECT_EQ(s.DialTimeout, seconds(10));
    EXPECT_EQ(s.KeepAlive, seconds(30));
    EXPECT_EQ(s.TLSHandshakeTimeout, seconds(10));
    EXPECT_EQ(s.ExpectContinueTimeout, seconds(1));
    EXPECT_EQ(s.MaxConnsPerHost, 0);
    EXPECT_EQ(s.MaxIdleConns, 100);
    EXPECT_EQ(s.MaxIdleConnsPerHost, 100);
    EXPECT_EQ(s.IdleConnTimeout, seconds(90));
    EXPECT_FALSE(s.BasicAuthEnabled);
    EXPECT_TRUE(s.Header.empty());
  }
}

TEST(HTTPSettingsTest, NumericKeys) {
  struct Case {
    std::string json;
    core::Duration timeout;
  };
  // This is the largest whole number of seconds that fits a signed 64-bit count of nanoseconds,
  // 9223372036854775807 divided by 1e9 and rounded down.
  constexpr core::Duration kMax = seconds(9223372036);
  // Fractions are cut towards zero, so 2.9 gives 2 and -3.7 gives -3, not -4. A key that is
  // present with a wrong type gives 0, while a missing key gives the default of 30. Numbers beyond
  // the range stop at its ends.
  const std::vector<Case> cases = {
      {R"({"timeout": 2.9})", seconds(2)},
      {R"({"timeout": 0.5})", seconds(0)},
      {R"({"timeout": -3.7})", seconds(-3)},
      {R"({"timeout": "2"})", seconds(0)},  // not a number: no limit
      {R"({"timeout": null})", seconds(0)},
      {R"({"timeout": true})", seconds(0)},
      {R"({"timeout": 1e300})", kMax},
      {R"({"timeout": -1e300})", -kMax},
      {R"({})", seconds(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(MustParse(c.json).Timeout, c.timeout);
  }
  // Mixes the cases in one object: negative numbers are kept, fractions are cut, and the text "x"
  // gives 0 instead of the default 100. The last key merely resembles a known one and must not
  // affect MaxConnsPerHost, which stays at 7.
  HTTPSettings s = MustParse(R"({"dialTimeout": 3, "httpKeepAlive": -1, "httpTLSHandshakeTimeout": 4.99,
      "httpExpectContinueTimeout": 0, "httpMaxConnsPerHost": 7.8, "httpMaxIdleConns": "x",
      "httpMaxIdleConnsPerHost": -2, "httpIdleConnTimeout": 120, "httpMaxConnsPerHostX": 1})");
  EXPECT_EQ(s.DialTimeout, seconds(3));
  EXPECT_EQ(s.KeepAlive, seconds(-1));
  EXPECT_EQ(s.TLSHandshakeTimeout, seconds(4));
  EXPECT_EQ(s.ExpectContinueTimeout, seconds(0));
  EXPECT_EQ(s.MaxConnsPerHost, 7);
  EXPECT_EQ(s.MaxIdleConns, 0);
  EXPECT_EQ(s.MaxIdleConnsPerHost, -2);
  EXPECT_EQ(s.IdleConnTimeout, seconds(120));
  // 1e30 does not fit a 64-bit integer, so the result stops at the maximum instead of wrapping
  // round.
  EXPECT_EQ(MustParse(R"({"httpMaxIdleConns": 1e30})").MaxIdleConns, std::numeric_limits<int64_t>::max());
}

TEST(HTTPSettingsTest, NumberedCustomHeaders) {
  struct Case {
    const char* name;
    std::string json;
    StringMap secure;
    httpclient::HeaderMap want;
  };
  // Names come from the JSON and values from the secrets, paired by number, counting up from 1. A
  // missing name ends the count, so number 3 is not reached when 2 is absent. A name without a
  // value, or one that is not text, is skipped and the count goes on. Names are brought to one
  // spelling, so "x-multi" and "X-MULTI" collect their values under "X-Multi".
  const std::vector<Case> cases = {
      {"a gap ends the list", R"({"httpHeaderName1": "X-A", "httpHeaderName3": "X-C"})",
       {{"httpHeaderValue1", "a"}, {"httpHeaderValue3", "c"}}, {{"X-A", {"a"}}}},
      {"a number without a value is skipped", R"({"httpHeaderName1": "X-A", "httpHeaderName2": "X-B"})",
       {{"httpHeaderValue2", "b"}}, {{"X-B", {"b"}}}},
      {"the same name twice adds values in order",
       R"({"httpHeaderName1": "x-multi", "httpHeaderName2": "X-MULTI"})",
       {{"httpHeaderValue1", "one"}, {"httpHeaderValue2", "two"}}, {{"X-Multi", {"one", "two"}}}},
      {"a name of another type is skipped", R"({"httpHeaderName1": 5, "httpHeaderName2": "X-B"})",
       {{"httpHeaderValue1", "a"}, {"httpHeaderValue2", "b"}}, {{"X-B", {"b"}}}},
      {"no name keys", R"({"httpHeaderValue1": "a"})", {{"httpHeaderValue1", "a"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustParse(c.json, c.secure).Header, c.want);
  }
}

TEST(HTTPSettingsTest, ConditionalKeys) {
  const StringMap secure = {{"basicAuthPassword", "pw"},   {"tlsCACert", "ca"},
                            {"tlsClientCert", "cert"},     {"tlsClientKey", "key"},
                            {"sigV4AccessKey", "ak"},      {"sigV4SecretKey", "sk"}};
  // Both parses below get the same keys and secrets and differ in the switches alone, so any
  // difference in the result comes from a switch.
  const std::string keys = R"("basicAuthUser": "ann", "serverName": "api.example", "sigV4Region": "eu")";

  // With the switches missing, the dependent keys and secrets are not copied into the settings
  // even though they are present.
  HTTPSettings off = MustParse("{" + keys + "}", secure);
  EXPECT_EQ(off.BasicAuthUser, "");
  EXPECT_EQ(off.BasicAuthPassword, "");
  EXPECT_EQ(off.TLSServerName, "");
  EXPECT_EQ(off.TLSCACert, "");
  EXPECT_EQ(off.SigV4Region, "");
  EXPECT_EQ(off.SigV4SecretKey, "");

  HTTPSettings on = MustParse(R"({"basicAuth": true, "tlsAuthWithCACert": true, "sigV4Auth": true, )" + keys + "}",
                              secure);
  EXPECT_EQ(on.BasicAuthUser, "ann");
  EXPECT_EQ(on.BasicAuthPassword, "pw");
  EXPECT_EQ(on.TLSServerName, "api.example");
  EXPECT_EQ(on.TLSCACert, "ca");
  // The JSON does not set tlsAuth. The CA switch by itself also brings in the client certificate,
  // its key and the server name.
  EXPECT_EQ(on.TLSClientCert, "cert");
  EXPECT_EQ(on.TLSClientKey, "key");
  EXPECT_EQ(on.SigV4Region, "eu");
  EXPECT_EQ(on.SigV4AccessKey, "ak");
  EXPECT_EQ(on.SigV4SecretKey, "sk");

  // Skip-verify alone carries no CA, client certificate or server name.
  httpclient::Options skip = MustParse(R"({"tlsSkipVerify": true, "serverName": "api.example"})", secure)
                                 .HTTPClientOptions();
  ASSERT_TRUE(skip.TLS);
  // Comparing the whole struct makes a leaked field fail the test: the secrets passed in do
  // contain a CA and a client certificate.
  EXPECT_EQ(*skip.TLS, (httpclient::TLSOptions{.InsecureSkipVerify = true}));

  httpclient::Options with_ca = on.HTTPClientOptions();
  ASSERT_TRUE(with_ca.TLS);
  EXPECT_EQ(*with_ca.TLS, (httpclient::TLSOptions{.CACertificate = "ca", .ClientCertificate = "cert",
                                                  .ClientKey = "key", .ServerName = "api.example"}));
  ASSERT_TRUE(with_ca.SigV4);
  EXPECT_EQ(with_ca.SigV4->Region, "eu");
  // Service stays empty, as none of the keys given here supplies one.
  EXPECT_EQ(with_ca.SigV4->Service, "");
  EXPECT_EQ(*with_ca.BasicAuth, (httpclient::BasicAuthOptions{"ann", "pw"}));
  // What follows is left unset by this conversion. Labels and custom options are added by the
  // HTTPClientOptions function that takes a data source.
  EXPECT_FALSE(with_ca.Middlewares);
  EXPECT_FALSE(with_ca.ForwardHTTPHeaders);
  EXPECT_TRUE(with_ca.Labels.empty());
  EXPECT_TRUE(with_ca.CustomOptions.empty());
  // With no TLS switch on, the TLS options are absent, not present and empty, so callers must test
  // for them before use.
  EXPECT_FALSE(off.HTTPClientOptions().TLS);
}

// Text and boolean keys of another JSON type read as missing; nothing fails.
TEST(HTTPSettingsTest, KeysOfTheWrongTypeReadAsMissing) {
  // The text "true" does not turn a switch on, nor does the number 1. Access falls back to its
  // default "proxy", while the URL becomes empty.
  HTTPSettings s = MustParse(R"({"access": 1, "url": [], "basicAuth": "true", "basicAuthUser": 2,
      "tlsAuth": 1, "tlsAuthWithCACert": {}, "tlsSkipVerify": "yes", "serverName": false,
      "sigV4Auth": "true", "sigV4Region": 1, "httpHeaderName1": {"a": 1}})",
                             {{"httpHeaderValue1", "v"}});
  EXPECT_EQ(s.Access, "proxy");
  EXPECT_EQ(s.URL, "");
  EXPECT_FALSE(s.BasicAuthEnabled);
  EXPECT_FALSE(s.TLSClientAuth || s.TLSAuthWithCACert || s.TLSSkipVerify || s.SigV4Auth);
  // The secret for number 1 exists, but its name is an object, so no header is made.
  EXPECT_TRUE(s.Header.empty());
  // Now the switches are real booleans, so the dependent keys are read. Their wrong types give
  // empty text and still no error.
  s = MustParse(R"({"basicAuth": true, "basicAuthUser": 2, "tlsAuth": true, "serverName": false,
      "sigV4Auth": true, "sigV4Profile": null})");
  EXPECT_EQ(s.BasicAuthUser, "");
  EXPECT_EQ(s.TLSServerName, "");
  EXPECT_EQ(s.SigV4Profile, "");
}

TEST(HTTPSettingsTest, JSONDataThatIsNotAnObject) {
  struct Case {
    std::string json;
    std::string error;
  };
  // The first row is empty text, which is an error, unlike JSON that is absent altogether, which
  // gives the defaults.
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"[1]", "json: cannot unmarshal array into value of type object"},
      {"\"text\"", "json: cannot unmarshal string into value of type object"},
      {"{\"a\":", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = ParseHTTPSettings(c.json, {});
    ASSERT_FALSE(s.has_value());
    // The beginning of the message is compared, so the parser may add detail after it.
    EXPECT_EQ(s.error().Text().rfind(c.error, 0), 0u) << s.error().Text();
  }
  // The same failure has to come out of the data-source conversion and not turn into default
  // settings.
  DataSourceInstanceSettings ds;
  ds.JSONData = "[1]";
  EXPECT_FALSE(HTTPClientOptions(ds, core::Context::Background()).has_value());
}

TEST(HTTPSettingsTest, DataSourceBasicAuthAndLabels) {
  struct Case {
    const char* name;
    bool enabled;
    std::string basic_user, user;
    std::optional<httpclient::BasicAuthOptions> want;
  };
  // The JSON enables basic auth in each row, so the first two rows show the instance's own fields
  // taking precedence over it. The instance's basic auth comes first, then its plain user, then
  // the JSON keys. The password follows the choice: the plain user gets the "password" secret, the
  // other two get "basicAuthPassword".
  const std::vector<Case> cases = {
      {"instance basic auth", true, "bob", "ann", httpclient::BasicAuthOptions{"bob", "basic-pw"}},
      {"instance user", false, "", "ann", httpclient::BasicAuthOptions{"ann", "user-pw"}},
      {"JSON keys", false, "", "", httpclient::BasicAuthOptions{"json-user", "basic-pw"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataSourceInstanceSettings ds;
    ds.Name = "My DS";
    ds.UID = "uid-1";
    ds.Type = "vantor-korimo-datasource";
    ds.BasicAuthEnabled = c.enabled;
    ds.BasicAuthUser = c.basic_user;
    ds.User = c.user;
    ds.JSONData = R"({"basicAuth": true, "basicAuthUser": "json-user", "timeout": 5})";
    ds.DecryptedSecureJSONData = {{"basicAuthPassword", "basic-pw"}, {"password", "user-pw"}};
    auto opts = HTTPClientOptions(ds, core::Context::Background());
    ASSERT_TRUE(opts.has_value()) << opts.error().Text();
    EXPECT_EQ(opts->BasicAuth, c.want);
    // The instance's fields replace the credentials alone; the timeout still comes from the JSON.
    EXPECT_EQ(opts->Timeouts->Timeout, seconds(5));
    EXPECT_EQ(opts->Labels, (std::map<std::string, std::string>{{"datasource_name", "My DS"},
                                                                {"datasource_uid", "uid-1"},
                                                                {"datasource_type", "vantor-korimo-datasource"}}));
    ASSERT_TRUE(opts->CustomOptions.contains("vantorData"));
    // Custom options are stored as std::any, and any_cast throws unless the type matches exactly.
    // Code that reads this entry has to ask for core::json::Object, and casting to a reference
    // avoids a copy.
    const auto& data = std::any_cast<const core::json::Object&>(opts->CustomOptions.at("vantorData"));
    EXPECT_NE(data.Find("timeout"), nullptr);
    EXPECT_EQ(std::any_cast<const StringMap&>(opts->CustomOptions.at("vantorSecureData")),
              ds.DecryptedSecureJSONData);
    // The JSON has no proxy switch, so no proxy options are expected.
    EXPECT_FALSE(opts->ProxyOptions);
  }
  // Without JSON or secure data there is nothing to carry.
  auto bare = HTTPClientOptions(DataSourceInstanceSettings{}, core::Context::Background());
  ASSERT_TRUE(bare.has_value());
  // The two entries are left out altogether, so readers must check that a key exists before using
  // at().
  EXPECT_TRUE(bare->CustomOptions.empty());
  EXPECT_FALSE(bare->BasicAuth);
}

TEST(HTTPSettingsTest, AppSettingsHaveNoLabelsOrInstanceAuth) {
  AppInstanceSettings app;
  app.JSONData = R"({"httpHeaderName1": "X-App"})";
  // The "password" secret is there to show that it is ignored: it must not turn into basic auth
  // for an app.
  app.DecryptedSecureJSONData = {{"httpHeaderValue1", "v"}, {"password", "pw"}};
  auto opts = HTTPClientOptions(app, core::Context::Background());
  ASSERT_TRUE(opts.has_value());
  EXPECT_EQ(opts->Header, (httpclient::HeaderMap{{"X-App", {"v"}}}));
  EXPECT_TRUE(opts->Labels.empty());
  EXPECT_FALSE(opts->BasicAuth);
  EXPECT_FALSE(opts->ProxyOptions);
  EXPECT_TRUE(opts->CustomOptions.contains("vantorData"));
  EXPECT_TRUE(opts->CustomOptions.contains("vantorSecureData"));
}

// Puts a host configuration into a fresh context, which is where HTTPClientOptions and ProxyClient
// are given it. The configuration is shared as const, so contexts that hold it cannot change it.
core::Context WithHostConfig(VantorCfg::Map map) {
  return WithVantorConfig(core::Context::Background(), std::make_shared<const VantorCfg>(std::move(map)));
}

TEST(ProxySettingsTest, HostConfiguration) {
  struct Case {
    const char* name;
    VantorCfg::Map map;
    bool has_config;
    std::string error;
  };
  const std::string enabled = "VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED";
  const std::string insecure = "VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE";
  // The two switches are read differently. Enabling needs the exact text "true", so "True" means
  // off without an error. Allow-insecure takes other boolean words such as "T" and reports an
  // error for the rest.
  const std::vector<Case> cases = {
      {"not enabled", {}, false, ""},
      {"enabled must be exactly true", {{enabled, "True"}}, false, ""},
      {"enabled", {{enabled, "true"}}, true, ""},
      {"allow-insecure word", {{enabled, "true"}, {insecure, "T"}}, true, ""},
      {"allow-insecure not a boolean", {{enabled, "true"}, {insecure, "yes"}}, false,
       "parsing VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE, value must be a boolean: "
       "\"yes\" is not a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result has two layers: success or error outside, and an optional inside that is empty
    // when the proxy is not enabled. Both have to be checked before the settings are used.
    auto cfg = VantorCfg(c.map).Proxy();
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->has_value(), c.has_config);
  }
  auto full = VantorCfg({{enabled, "true"},
                         {insecure, "false"},
                         {"VT_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS", "ca1,ca2"},
                         {"VT_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", "/a.pem /b.pem"},
                         {"VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", "/c.pem"},
                         {"VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL", "cert"},
                         {"VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", "/k.pem"},
                         {"VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", "key"},
                         {"VT_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "127.0.0.1:1080"},
                         {"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy.test"}})
                  .Proxy();
  ASSERT_TRUE(full.has_value() && full->has_value());
  // The two CA lists use different separators: certificate values are split at commas and file
  // paths at spaces. Paths and inline values are both kept, side by side, and neither replaces the
  // other.
  EXPECT_EQ(**full, (proxy::ClientCfg{.ClientCert = "/c.pem",
                                      .ClientKey = "/k.pem",
                                      .RootCAs = {"/a.pem", "/b.pem"},
                                      .ClientCertVal = "cert",
                                      .ClientKeyVal = "key",
                                      .RootCAsVals = {"ca1", "ca2"},
                                      .ProxyAddress = "127.0.0.1:1080",
                                      .ServerName = "proxy.test"}));
}

TEST(ProxySettingsTest, DataSourceOptions) {
  const core::Context proxied = WithHostConfig(
      {{"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
       {"VT_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "127.0.0.1:1080"}});
  DataSourceInstanceSettings ds;
  ds.Name = "DS";
  ds.Type = "t";
  ds.UID = "uid-7";
  ds.DecryptedSecureJSONData = {{"secureSocksProxyPassword", "pw"}};

  struct Case {
    const char* name;
    std::string json;
    std::optional<proxy::Options> want;
  };
  // The options expected from the switch alone: the data source's UID as the user, the password
  // from its secrets, 30 seconds for both limits, and the proxy address from the host
  // configuration.
  proxy::Options base;
  base.Enabled = true;
  base.DatasourceName = "DS";
  base.DatasourceType = "t";
  base.Auth = proxy::AuthOptions{"uid-7", "pw"};
  base.Timeouts = proxy::TimeoutOptions{seconds(30), seconds(30)};
  base.ClientCfg = proxy::ClientCfg{.ProxyAddress = "127.0.0.1:1080"};
  // Copies base before changing it, so a row states just its differences and the other rows are
  // not affected.
  auto with = [&](auto change) {
    proxy::Options o = base;
    change(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"switch missing", "{}", std::nullopt},
      {"switch as text", R"({"enableSecureSocksProxy": "true"})", std::nullopt},
      {"switch on, user defaults to the UID", R"({"enableSecureSocksProxy": true})", base},
      {"user and limits", R"({"enableSecureSocksProxy": true, "secureSocksProxyUsername": "u",
          "timeout": 2.5, "keepAlive": "x"})",
       with([](proxy::Options& o) {
         o.Auth->Username = "u";
         // The limits follow the number rules of the main settings: 2.5 is cut to 2, and the text
         // "x" gives 0, not the default 30.
         o.Timeouts = proxy::TimeoutOptions{seconds(2), seconds(0)};
       })},
      {"user of another type", R"({"enableSecureSocksProxy": true, "secureSocksProxyUsername": 3})", base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The data source is reused between cases, but its JSON is replaced as a whole, so no key
    // carries over from the case before.
    ds.JSONData = c.json;
    auto opts = HTTPClientOptions(ds, proxied);
    ASSERT_TRUE(opts.has_value()) << opts.error().Text();
    // Comparing the optionals covers the rows where no proxy options are expected at all.
    EXPECT_EQ(opts->ProxyOptions, c.want);
  }

  // A host configuration that does not read fails the conversion.
  ds.JSONData = R"({"enableSecureSocksProxy": true})";
  // The text "2" is not a boolean, so the whole conversion fails, not just its proxy part.
  auto bad = HTTPClientOptions(ds, WithHostConfig({{"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                                                   {"VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "2"}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("parsing VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", 0), 0u);
  // Without a host proxy configuration the options carry none.
  auto plain = HTTPClientOptions(ds, core::Context::Background());
  ASSERT_TRUE(plain.has_value());
  // The data source's switch alone creates the proxy options. The host part inside them is
  // missing, so code that uses them has to check ClientCfg separately.
  ASSERT_TRUE(plain->ProxyOptions);
  EXPECT_FALSE(plain->ProxyOptions->ClientCfg);
}

// The proxy client of a data source: on with the switch, off without it,
// and the host configuration's error when that does not read.
TEST(ProxySettingsTest, ProxyClient) {
  const core::Context proxied = WithHostConfig(
      {{"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
       {"VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "true"},
       {"VT_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "127.0.0.1:1"}});
  DataSourceInstanceSettings ds;
  ds.JSONData = R"({"enableSecureSocksProxy": true})";
  auto on = ProxyClient(ds, proxied);
  ASSERT_TRUE(on.has_value()) << on.error().Text();
  EXPECT_TRUE((*on)->SecureSocksProxyEnabled());
  // Creating the dialer is what counts here; the test does not open a connection through it.
  EXPECT_TRUE((*on)->NewSecureSocksProxyContextDialer().has_value());

  ds.JSONData = "{}";
  auto off = ProxyClient(ds, proxied);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE((*off)->SecureSocksProxyEnabled());
  proxy::ContextDialer untouched;
  // Configuring a client whose proxy is off succeeds and changes nothing, so callers need not ask
  // first whether it is on. The dialer starts out empty and must still be empty afterwards.
  EXPECT_TRUE((*off)->ConfigureSecureSocksHTTPProxy(untouched).has_value());
  EXPECT_FALSE(static_cast<bool>(untouched));

  auto bad = ProxyClient(ds, WithHostConfig({{"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                                             {"VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "yes"}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("parsing VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE"));
}

// A client built from data-source settings sends their headers and basic
// auth; with ForwardHTTPHeaders it adds the call's forwarded headers that
// the request does not carry itself.
TEST(HTTPSettingsTest, ClientFromSettingsWithForwardedHeaders) {
  // Declared first so that it is still running whenever a client below sends its request.
  testing_support::RecordingServer server;
  DataSourceInstanceSettings ds;
  ds.JSONData = R"({"basicAuth": true, "basicAuthUser": "ann", "httpHeaderName1": "X-Team"})";
  ds.DecryptedSecureJSONData = {{"basicAuthPassword", "pw"}, {"httpHeaderValue1", "blue"}};
  core::HttpHeader forwarded;
  // This header clashes on purpose with the basic auth from the settings, while the next one has
  // no rival.
  forwarded.Set("Authorization", "Bearer host");
  forwarded.Set("X-Forwarded-Id", "42");
  // The forwarded headers travel in the context, so the request below has to be created with this
  // same ctx for them to be found.
  const core::Context ctx = WithHeaderMiddleware(core::Context::Background(), forwarded);

  for (bool forward : {false, true}) {
    SCOPED_TRACE(forward);
    auto opts = HTTPClientOptions(ds, ctx);
    ASSERT_TRUE(opts.has_value());
    // The flag is set before the client is built from the options, which is why each pass makes a
    // client of its own.
    opts->ForwardHTTPHeaders = forward;
    auto client = httpclient::New(*opts);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    auto req = httpclient::NewRequest(ctx, "GET", server.Url() + "/x");
    ASSERT_TRUE(req.has_value());
    ASSERT_TRUE((*client)->Do(*req).has_value());
    // The server collects the requests of both passes, and the last one belongs to the current
    // pass.
    const auto r = server.Requests().back();
    // This is the base64 form of "ann:pw". It is expected in both passes, so the forwarded "Bearer
    // host" must not replace a header the request already has.
    EXPECT_EQ(r.Header("Authorization"), "Basic YW5uOnB3");
    EXPECT_EQ(r.Header("X-Team"), "blue");
    // Without forwarding the header is absent, which reads as empty text here.
    EXPECT_EQ(r.Header("X-Forwarded-Id"), forward ? "42" : "");
  }
}

}  // namespace
}  // namespace backend
