// The dialer of the secure SOCKS proxy: what a factory-built HTTP transport
// uses to open its connections when the client options enable the proxy.
#pragma once

#include <functional>
#include <string_view>

#include "backend/proxy/options.h"
#include "core/context.h"
#include "core/error.h"

namespace backend::proxy {

// Opens a stream connection for `network` ("tcp") to `address`, "host:port"
// with the host as the request names it (names are resolved by whoever the
// dialer talks to, not by the caller). Returns a connected socket descriptor
// that the caller owns and closes. Honours the context's cancellation and
// deadline. Safe for concurrent use.
using ContextDialer = std::function<core::Result<int>(
    const core::Context& ctx, std::string_view network, std::string_view address)>;

// The dialer that reaches targets through the proxy that `options` describe.
// REQUIRES: SecureSocksProxyEnabled(options).
core::Result<ContextDialer> NewSecureSocksProxyContextDialer(const Options& options);

}  // namespace backend::proxy
