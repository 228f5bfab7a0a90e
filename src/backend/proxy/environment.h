// The proxy configuration of the process environment, used when an enabled
// data source's options carry none of their own (the host sends none).
//
// Variables (an empty value counts as unset):
//   VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED  when set, a boolean word that must read true
//   VT_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS   required: host:port of the proxy
//   VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE  a boolean word; true: plain TCP, nothing else needed
//   VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT     path of the client certificate (PEM)
//   VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY      path of the client key (PEM)
//   VT_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT    paths of CA certificates, separated by single spaces
//   VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME     name expected in the proxy's certificate
// Without allow-insecure the last four must be set and every file readable;
// the files' contents become the configuration's *Val fields.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/proxy/options.h"

namespace backend::proxy {

// Looks a variable up: its value, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The configuration read through `lookup`; none when the variables do not
// make a complete one. Reads the files it names. Safe for concurrent use when
// `lookup` is.
std::optional<ClientCfg> ClientCfgFromEnvironment(const EnvLookup& lookup);
// The same for the process environment.
std::optional<ClientCfg> ClientCfgFromEnvironment();

}  // namespace backend::proxy
