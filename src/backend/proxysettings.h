// Whether and how a data source uses the secure SOCKS proxy, from its JSON
// data and the host's proxy configuration.
#pragma once

#include <optional>

#include "backend/proxy/client.h"
#include "backend/proxy/options.h"
#include "backend/records.h"
#include "core/context.h"
#include "core/error.h"

namespace backend {

// The proxy options of a data source: none unless its JSON data holds
// "enableSecureSocksProxy": true (the JSON boolean). The SOCKS user is
// "secureSocksProxyUsername" (the data source's UID when missing), the
// password the secure "secureSocksProxyPassword"; "timeout" and "keepAlive"
// are whole seconds (30 s when missing, 0 when not a number). Fails with the
// JSON reader's error for JSON data that is not an object.
core::Result<std::optional<proxy::Options>> ProxyOptions(
    const DataSourceInstanceSettings& settings, const std::optional<proxy::ClientCfg>& client_cfg);

// ProxyOptions with the proxy configuration of the host configuration in
// `ctx` (an error of that configuration is returned with no options).
core::Result<std::optional<proxy::Options>> ProxyOptionsFromContext(
    const DataSourceInstanceSettings& settings, const core::Context& ctx);

// The proxy client of a data source: ProxyOptionsFromContext wrapped by
// proxy::New (a client that never uses the proxy when the data source does
// not enable it). Fails with ProxyOptionsFromContext's error.
core::Result<std::shared_ptr<const proxy::Client>> ProxyClient(
    const DataSourceInstanceSettings& settings, const core::Context& ctx);

}  // namespace backend
