/*
 * Turns a data source's settings into client options and a client built from them when the proxy
 * switch is on, and stops at the first step that fails.
 */
#include "pluginclient/proxied_http.h"

#include "backend/httpclient/factory.h"
#include "backend/httpsettings.h"
#include "backend/proxysettings.h"

namespace pluginclient {

core::Result<std::optional<ProxiedHTTP>> NewProxiedHTTP(
    const backend::DataSourceInstanceSettings& settings, const core::Context& ctx) {
  // The switch alone, before anything else of the settings is read.
  auto wanted = backend::ProxyOptions(settings, std::nullopt);
  if (!wanted) return core::Fail(wanted.error());
  // An empty optional in a successful result means switched off, not failed.
  if (!*wanted) return std::optional<ProxiedHTTP>();
  auto options = backend::HTTPClientOptions(settings, ctx);
  if (!options) return core::Fail(options.error());
  auto client = backend::httpclient::New(*options);
  if (!client) return core::Fail(client.error());
  return std::optional<ProxiedHTTP>(ProxiedHTTP{std::move(*options), std::move(*client)});
}

}  // namespace pluginclient
