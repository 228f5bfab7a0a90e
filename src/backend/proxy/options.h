// Configuration of the secure SOCKS proxy: how to reach the proxy (`ClientCfg`,
// from the host configuration or the environment) and whether and how one
// data source uses it (`Options`, carried by the HTTP client options).
//
// Plain value records; safe to read from many threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/time.h"

namespace backend::proxy {

// How to reach the proxy. The *Val fields hold PEM texts; the others name
// files that hold them.
struct ClientCfg {
  std::string ClientCert{};
  std::string ClientKey{};
  std::vector<std::string> RootCAs{};
  std::string ClientCertVal{};
  std::string ClientKeyVal{};
  std::vector<std::string> RootCAsVals{};
  std::string ProxyAddress{};  // host:port
  std::string ServerName{};    // the name expected in the proxy's certificate
  bool AllowInsecure = false;  // plain TCP to the proxy, no TLS

  friend bool operator==(const ClientCfg&, const ClientCfg&) = default;
};

// SOCKS5 user name and password (RFC 1929). The password is a secret.
struct AuthOptions {
  std::string Username{};
  std::string Password{};

  friend bool operator==(const AuthOptions&, const AuthOptions&) = default;
};

// Limits of the connection to the proxy.
struct TimeoutOptions {
  core::Duration Timeout = std::chrono::seconds(30);
  core::Duration KeepAlive = std::chrono::seconds(30);

  friend bool operator==(const TimeoutOptions&, const TimeoutOptions&) = default;
};

// Whether and how one data source uses the proxy.
struct Options {
  bool Enabled = false;
  std::string DatasourceName{};  // labels of the dial histogram
  std::string DatasourceType{};
  std::optional<AuthOptions> Auth{};  // absent: no authentication
  std::optional<TimeoutOptions> Timeouts{};  // absent: 30 s and 30 s
  std::optional<::backend::proxy::ClientCfg> ClientCfg{};  // absent: read from the environment when needed

  friend bool operator==(const Options&, const Options&) = default;
};

// True when the record exists and enables the proxy.
inline bool SecureSocksProxyEnabled(const std::optional<Options>& options) {
  return options.has_value() && options->Enabled;
}

}  // namespace backend::proxy
