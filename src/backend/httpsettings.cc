/*
 * Turns the stored JSON settings and decrypted secrets of a data source or app into options for
 * the HTTP client. `ParseHTTPSettings` reads both through `Reader` into an `HTTPSettings`, filling
 * in defaults for absent keys, and the record's own `HTTPClientOptions` maps it to the client's
 * option types. The two free functions of that name run these steps for an instance and attach the
 * decoded data as custom options; the data source one also overrides basic auth and adds labels
 * and proxy options. A decoding or proxy error is returned in place of options.
 */
#include "backend/httpsettings.h"

#include <cmath>
#include <limits>

#include "backend/callcontext.h"
#include "backend/httpclient/factory.h"
#include "backend/proxysettings.h"
#include "core/format.h"
#include "core/http_header.h"
#include "core/json_decode.h"

namespace backend {
namespace {

using core::json::Object;
using core::json::Value;

// Whole seconds (cut toward zero) as a duration; beyond what a duration can
// hold, its largest value of that sign.
core::Duration WholeSeconds(double seconds) {
  // The largest int64 divided by 1'000'000'000 is 9223372036, so a count within this limit still
  // fits when expressed in nanoseconds. 2.9 gives 2 and -2.9 gives -2.
  constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max() / 1'000'000'000);
  const double whole = std::clamp(std::trunc(seconds), -kMax, kMax);
  return std::chrono::seconds(static_cast<int64_t>(whole));
}

// The integer part, limited to the 64-bit range.
int64_t IntegerPart(double v) {
  // The limit is 2^63 because the largest int64 has no exact double; casting a value at or beyond
  // 2^63 would be undefined.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  const double whole = std::trunc(v);
  if (whole >= kLimit) return std::numeric_limits<int64_t>::max();
  if (whole <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(whole);
}

// Holds references only: both maps must outlive the reader, and the JSON object must not be moved
// from while it is still read.
class Reader {
 public:
  Reader(const Object& json, const StringMap& secure) : json_(json), secure_(secure) {}

  // A text key: copied when it holds a JSON string; otherwise `fallback`.
  std::string Text(std::string_view key, std::string fallback = {}) const {
    const Value* v = json_.Find(key);
    // A JSON null or number also gives the fallback, unlike in the numeric readers, where it is
    // not the fallback that a wrong type yields but 0.
    return v != nullptr && v->IsString() ? v->AsString() : fallback;
  }
  // A boolean key: copied when it holds a JSON boolean; otherwise false.
  bool Bool(std::string_view key) const {
    const Value* v = json_.Find(key);
    return v != nullptr && v->IsBool() && v->AsBool();
  }
  // A duration key in seconds: missing gives `fallback`, present but not a
  // number gives 0.
  core::Duration Seconds(std::string_view key, core::Duration fallback) const {
    const Value* v = json_.Find(key);
    if (v == nullptr) return fallback;
    return v->IsNumber() ? WholeSeconds(v->AsDouble()) : core::Duration{0};
  }
  // Follows the rule of `Seconds`: a missing key gives `fallback`, while a present value that is
  // no number, null included, gives 0.
  int64_t Count(std::string_view key, int64_t fallback) const {
    const Value* v = json_.Find(key);
    if (v == nullptr) return fallback;
    return v->IsNumber() ? IntegerPart(v->AsDouble()) : 0;
  }
  // A missing secret reads as empty text, so callers cannot tell the two apart.
  std::string Secure(const std::string& key) const {
    auto it = secure_.find(key);
    return it == secure_.end() ? std::string() : it->second;
  }

 private:
  const Object& json_;
  const StringMap& secure_;
};

// Numbered custom headers: name keys in the JSON data, value keys in the
// secure data, up to the first number without a name key.
httpclient::HeaderMap CustomHeaders(const Object& json, const StringMap& secure) {
  httpclient::HeaderMap header;
  for (size_t n = 1;; ++n) {
    // Only a missing name ends the loop: with names 1 and 3 but no 2, the third is not read.
    const Value* name = json.Find("httpHeaderName" + std::to_string(n));
    if (name == nullptr) break;
    // A name of another type skips just this number, as does a missing value below; later numbers
    // are still read.
    if (!name->IsString()) continue;
    auto value = secure.find("httpHeaderValue" + std::to_string(n));
    if (value == secure.end()) continue;
    // Appending keeps both values when two names share one canonical form.
    header[core::CanonicalHeaderKey(name->AsString())].push_back(value->second);
  }
  return header;
}

core::Result<Object> DecodeJSONData(std::optional<std::string_view> json_data) {
  // Absent data and a JSON null both count as an empty object, so the defaults apply. An array,
  // text, number or boolean is an error.
  if (!json_data) return Object();
  auto doc = core::json::Parse(*json_data);
  if (!doc) return core::Fail(doc.error());
  if (doc->IsNull()) return Object();
  if (!doc->IsObject()) {
    return core::Fail(core::json::UnmarshalTypeError(core::json::UnmarshalKindName(doc->kind()),
                                                     core::json::DecodeSite{}, "object"));
  }
  return std::move(doc->AsObject());
}

std::optional<std::string_view> PresentData(const std::string& raw) {
  // The wire cannot tell empty data from absent data; both are absent here.
  if (raw.empty()) return std::nullopt;
  // The view points into `raw`, which must stay alive and unchanged while the view is used.
  return std::string_view(raw);
}

void SetCustomOptions(const HTTPSettings& s, bool has_json, httpclient::Options& opts) {
  opts.CustomOptions.clear();
  // What counts is whether there was any text, not what it held: the text "null" still stores an
  // entry, with an empty object.
  if (has_json) opts.CustomOptions["vantorData"] = s.JSONData;
  if (!s.SecureJSONData.empty()) opts.CustomOptions["vantorSecureData"] = s.SecureJSONData;
}

}  // namespace

core::Result<HTTPSettings> ParseHTTPSettings(std::optional<std::string_view> json_data,
                                             const StringMap& secure_json_data) {
  auto json = DecodeJSONData(json_data);
  if (!json) return core::Fail(json.error());
  // `r` refers into `json`, so the object may be moved into the result only after the last read,
  // at the end of this function.
  const Reader r(*json, secure_json_data);
  const httpclient::TimeoutOptions& defaults = httpclient::DefaultTimeoutOptions();

  HTTPSettings s;
  s.Access = r.Text("access", "proxy");
  s.URL = r.Text("url");
  s.BasicAuthEnabled = r.Bool("basicAuth");
  // User and password are read only when basic auth is on, so values left in the data have no
  // effect while it is off.
  if (s.BasicAuthEnabled) {
    s.BasicAuthUser = r.Text("basicAuthUser");
    s.BasicAuthPassword = r.Secure("basicAuthPassword");
  }
  s.Timeout = r.Seconds("timeout", defaults.Timeout);
  s.DialTimeout = r.Seconds("dialTimeout", defaults.DialTimeout);
  s.KeepAlive = r.Seconds("httpKeepAlive", defaults.KeepAlive);
  s.TLSHandshakeTimeout = r.Seconds("httpTLSHandshakeTimeout", defaults.TLSHandshakeTimeout);
  s.ExpectContinueTimeout = r.Seconds("httpExpectContinueTimeout", defaults.ExpectContinueTimeout);
  s.MaxConnsPerHost = r.Count("httpMaxConnsPerHost", defaults.MaxConnsPerHost);
  s.MaxIdleConns = r.Count("httpMaxIdleConns", defaults.MaxIdleConns);
  s.MaxIdleConnsPerHost = r.Count("httpMaxIdleConnsPerHost", defaults.MaxIdleConnsPerHost);
  s.IdleConnTimeout = r.Seconds("httpIdleConnTimeout", defaults.IdleConnTimeout);
  s.TLSClientAuth = r.Bool("tlsAuth");
  s.TLSAuthWithCACert = r.Bool("tlsAuthWithCACert");
  s.TLSSkipVerify = r.Bool("tlsSkipVerify");
  // `tlsSkipVerify` alone does not lead here: the server name and certificates are read only for
  // the other two flags.
  if (s.TLSClientAuth || s.TLSAuthWithCACert) {
    s.TLSServerName = r.Text("serverName");
    s.TLSCACert = r.Secure("tlsCACert");
    s.TLSClientCert = r.Secure("tlsClientCert");
    s.TLSClientKey = r.Secure("tlsClientKey");
  }
  s.SigV4Auth = r.Bool("sigV4Auth");
  if (s.SigV4Auth) {
    s.SigV4Region = r.Text("sigV4Region");
    s.SigV4AssumeRoleARN = r.Text("sigV4AssumeRoleArn");
    s.SigV4AuthType = r.Text("sigV4AuthType");
    s.SigV4ExternalID = r.Text("sigV4ExternalId");
    s.SigV4Profile = r.Text("sigV4Profile");
    s.SigV4AccessKey = r.Secure("sigV4AccessKey");
    s.SigV4SecretKey = r.Secure("sigV4SecretKey");
  }
  s.Header = CustomHeaders(*json, secure_json_data);
  s.JSONData = std::move(*json);
  s.SecureJSONData = secure_json_data;
  return s;
}

httpclient::Options HTTPSettings::HTTPClientOptions() const {
  httpclient::Options opts;
  opts.Header = Header;
  opts.Timeouts = httpclient::TimeoutOptions{
      .Timeout = Timeout,
      .DialTimeout = DialTimeout,
      .KeepAlive = KeepAlive,
      .TLSHandshakeTimeout = TLSHandshakeTimeout,
      .ExpectContinueTimeout = ExpectContinueTimeout,
      .MaxConnsPerHost = MaxConnsPerHost,
      .MaxIdleConns = MaxIdleConns,
      .MaxIdleConnsPerHost = MaxIdleConnsPerHost,
      .IdleConnTimeout = IdleConnTimeout,
  };
  if (BasicAuthEnabled) opts.BasicAuth = httpclient::BasicAuthOptions{BasicAuthUser, BasicAuthPassword};
  // One flag is enough to create the record, so skipping verification works without certificates.
  // With none set, `opts.TLS` keeps its default.
  if (TLSClientAuth || TLSAuthWithCACert || TLSSkipVerify) {
    httpclient::TLSOptions tls;
    tls.CACertificate = TLSCACert;
    tls.ClientCertificate = TLSClientCert;
    tls.ClientKey = TLSClientKey;
    tls.InsecureSkipVerify = TLSSkipVerify;
    tls.ServerName = TLSServerName;
    opts.TLS = std::move(tls);
  }
  if (SigV4Auth) {
    httpclient::SigV4Config sig;
    sig.AuthType = SigV4AuthType;
    sig.Profile = SigV4Profile;
    sig.AccessKey = SigV4AccessKey;
    sig.SecretKey = SigV4SecretKey;
    sig.AssumeRoleARN = SigV4AssumeRoleARN;
    sig.ExternalID = SigV4ExternalID;
    sig.Region = SigV4Region;
    opts.SigV4 = std::move(sig);
  }
  return opts;
}

core::Result<httpclient::Options> HTTPClientOptions(const DataSourceInstanceSettings& settings,
                                                    const core::Context& ctx) {
  auto parsed = ParseHTTPSettings(PresentData(settings.JSONData), settings.DecryptedSecureJSONData);
  if (!parsed) return core::Fail(parsed.error());
  // A mutable reference: the basic-auth changes below must come before the call that copies the
  // fields into the options.
  HTTPSettings& s = *parsed;
  // The instance's own basic-auth fields win over the JSON keys.
  auto secure = [&](const char* key) {
    auto it = settings.DecryptedSecureJSONData.find(key);
    return it == settings.DecryptedSecureJSONData.end() ? std::string() : it->second;
  };
  // The first match wins: the instance's basic-auth flag with the secret "basicAuthPassword", then
  // its plain user name with the secret "password". If neither applies, the values from the JSON
  // keys stay.
  if (settings.BasicAuthEnabled) {
    s.BasicAuthEnabled = true;
    s.BasicAuthUser = settings.BasicAuthUser;
    s.BasicAuthPassword = secure("basicAuthPassword");
  } else if (!settings.User.empty()) {
    s.BasicAuthEnabled = true;
    s.BasicAuthUser = settings.User;
    s.BasicAuthPassword = secure("password");
  }

  httpclient::Options opts = s.HTTPClientOptions();
  // The tracing stage turns each of these labels into an attribute of the request's span.
  opts.Labels = {{"datasource_name", settings.Name},
                 {"datasource_uid", settings.UID},
                 {"datasource_type", settings.Type}};
  SetCustomOptions(s, !settings.JSONData.empty(), opts);

  // A proxy error fails the whole call, so the caller does not get options that silently lack the
  // proxy.
  auto proxy = ProxyOptionsFromContext(settings, ctx);
  if (!proxy) return core::Fail(proxy.error());
  opts.ProxyOptions = std::move(*proxy);
  return opts;
}

// Unlike the data source variant, this one takes basic auth from the JSON keys alone and sets
// neither labels nor proxy options.
core::Result<httpclient::Options> HTTPClientOptions(const AppInstanceSettings& settings,
                                                    const core::Context& ctx) {
  auto parsed = ParseHTTPSettings(PresentData(settings.JSONData), settings.DecryptedSecureJSONData);
  if (!parsed) return core::Fail(parsed.error());
  httpclient::Options opts = parsed->HTTPClientOptions();
  SetCustomOptions(*parsed, !settings.JSONData.empty(), opts);
  return opts;
}

}  // namespace backend
