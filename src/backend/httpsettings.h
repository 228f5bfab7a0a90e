// The generic HTTP settings of a data source or app (timeouts, TLS, basic
// auth, custom headers, request signing, proxy use) as keys of its JSON data
// and decrypted secure data, and their conversion into the options of the
// HTTP client factory (backend/httpclient/factory.h):
//
//   auto opts = backend::HTTPClientOptions(*pc.DataSourceInstanceSettings, ctx);
//   if (!opts) return opts.error();
//   auto client = backend::httpclient::New(*opts);
//
// Keys of the wrong JSON type never fail or crash: a numeric key that holds
// no number gives 0 (no limit); a text or boolean key of another type reads
// as missing. Pure functions of their inputs; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/httpclient/options.h"
#include "backend/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace backend {

struct HTTPSettings {
  std::string Access;
  std::string URL;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string BasicAuthPassword;  // a secret
  httpclient::HeaderMap Header;   // canonical names
  core::Duration Timeout{0};
  core::Duration DialTimeout{0};
  core::Duration KeepAlive{0};
  core::Duration TLSHandshakeTimeout{0};
  core::Duration ExpectContinueTimeout{0};
  int64_t MaxConnsPerHost = 0;
  int64_t MaxIdleConns = 0;
  int64_t MaxIdleConnsPerHost = 0;
  core::Duration IdleConnTimeout{0};
  bool TLSClientAuth = false;
  bool TLSAuthWithCACert = false;
  bool TLSSkipVerify = false;
  std::string TLSServerName;
  std::string TLSCACert;
  std::string TLSClientCert;
  std::string TLSClientKey;  // a secret
  bool SigV4Auth = false;
  std::string SigV4Region;
  std::string SigV4AssumeRoleARN;
  std::string SigV4AuthType;
  std::string SigV4ExternalID;
  std::string SigV4Profile;
  std::string SigV4AccessKey;
  std::string SigV4SecretKey;  // a secret
  // The whole parsed JSON data, and the secure data as given.
  core::json::Object JSONData;
  StringMap SecureJSONData;

  // The factory options of these settings: their timeouts, basic auth when
  // enabled, TLS when any TLS switch is on, SigV4 when enabled, the headers,
  // and the default middleware chain.
  httpclient::Options HTTPClientOptions() const;
};

// Reads the settings from the JSON data (absent and the JSON null count as
// an empty object; anything else must be a JSON object, empty data included)
// and the secure data. Missing timeouts and pool sizes take the factory's
// default timeouts. Custom headers come from "httpHeaderName1",
// "httpHeaderName2", ... (up to the first missing number) with the secure
// values "httpHeaderValue<n>" (a number without a value adds nothing).
core::Result<HTTPSettings> ParseHTTPSettings(std::optional<std::string_view> json_data,
                                             const StringMap& secure_json_data);

// The factory options of a data source: its parsed settings with the
// instance's own basic auth ("basicAuthPassword", or "password" for a data
// source with a user), the labels "datasource_name", "datasource_uid" and
// "datasource_type", the custom options "vantorData" (the JSON object) and
// "vantorSecureData" (the secure map), and the secure SOCKS proxy options
// from the host configuration in `ctx`.
core::Result<httpclient::Options> HTTPClientOptions(const DataSourceInstanceSettings& settings,
                                                    const core::Context& ctx);
// The factory options of an app: its parsed settings and the custom options.
core::Result<httpclient::Options> HTTPClientOptions(const AppInstanceSettings& settings,
                                                    const core::Context& ctx);

}  // namespace backend
