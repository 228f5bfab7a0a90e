/*
 * Assembles a proxy configuration from variables and the files they name, or gives none if
 * something required is missing. The switch and the address are checked first; insecure mode then
 * returns with the address alone, and only TLS mode goes on to read files. Callers therefore never
 * see a half-filled TLS configuration.
 */
#include "backend/proxy/environment.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/env.h"
#include "core/strings.h"

namespace backend::proxy {
namespace {

constexpr std::string_view kEnabled = "VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED";
constexpr std::string_view kAddress = "VT_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS";
constexpr std::string_view kAllowInsecure = "VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE";
constexpr std::string_view kClientCert = "VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT";
constexpr std::string_view kClientKey = "VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY";
constexpr std::string_view kRootCA = "VT_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT";
constexpr std::string_view kServerName = "VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME";

// A file that cannot be opened gives nullopt, an empty one an empty string.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

std::optional<ClientCfg> ClientCfgFromEnvironment(const EnvLookup& lookup) {
  auto get = [&](std::string_view name) -> std::optional<std::string> {
    auto v = lookup(name);
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  // An unset switch lets the read go on; a set one that is false or does not parse ends it.
  if (auto enabled = get(kEnabled); enabled && !core::ParseBool(*enabled).value_or(false)) {
    return std::nullopt;
  }
  auto address = get(kAddress);
  if (!address) return std::nullopt;
  ClientCfg cfg;
  cfg.ProxyAddress = *address;
  // A value that does not parse counts as false, so a typo leads to TLS and its requirements.
  if (auto insecure = get(kAllowInsecure); insecure && core::ParseBool(*insecure).value_or(false)) {
    cfg.AllowInsecure = true;
    return cfg;
  }
  auto cert_path = get(kClientCert);
  auto key_path = get(kClientKey);
  auto ca_paths = get(kRootCA);
  auto server_name = get(kServerName);
  if (!cert_path || !key_path || !ca_paths || !server_name) return std::nullopt;
  auto cert = ReadWhole(*cert_path);
  auto key = ReadWhole(*key_path);
  if (!cert || !key) return std::nullopt;
  std::string_view paths = *ca_paths;
  for (;;) {
    const size_t sp = paths.find(' ');
    // For "a.pem b.pem" the first pass reads 5 characters and drops 6; the second finds no space,
    // takes the rest and ends. A doubled space yields an empty path, which cannot be opened and
    // rejects the whole configuration.
    auto ca = ReadWhole(std::string(paths.substr(0, sp)));
    if (!ca) return std::nullopt;
    cfg.RootCAsVals.push_back(std::move(*ca));
    if (sp == std::string_view::npos) break;
    paths.remove_prefix(sp + 1);
  }
  cfg.ClientCertVal = std::move(*cert);
  cfg.ClientKeyVal = std::move(*key);
  cfg.ServerName = *server_name;
  return cfg;
}

std::optional<ClientCfg> ClientCfgFromEnvironment() {
  return ClientCfgFromEnvironment([](std::string_view name) { return core::LookupEnv(name); });
}

}  // namespace backend::proxy
