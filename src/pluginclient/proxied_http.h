// The HTTP client of a data source that sends through the secure SOCKS
// proxy. A data source whose jsonData holds "enableSecureSocksProxy": true
// sends the requests of all its services, OAuth2 token requests included,
// through clients that the client factory builds from the data source's HTTP
// settings (backend/httpsettings.h), whose proxy configuration comes from the
// call's host configuration. Data sources without the switch keep the
// process-wide default client.
#pragma once

#include <memory>
#include <optional>

#include "backend/httpclient/http.h"
#include "backend/httpclient/options.h"
#include "backend/records.h"
#include "core/context.h"
#include "core/error.h"

namespace pluginclient {

struct ProxiedHTTP {
  // The factory options of the data source's settings, proxy included; the
  // OAuth2 clients build their base client from them.
  backend::httpclient::Options options;
  // Built from `options`; shared by the data source's other services.
  std::shared_ptr<backend::httpclient::Client> client;
};

// None when the data source does not switch the proxy on. Fails with the
// settings' or the host configuration's error, or the factory's (for example
// "client config is not set" when neither the host nor the environment
// configures a proxy: such a data source is never served around the proxy).
core::Result<std::optional<ProxiedHTTP>> NewProxiedHTTP(
    const backend::DataSourceInstanceSettings& settings, const core::Context& ctx);

}  // namespace pluginclient
