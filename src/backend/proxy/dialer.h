// The dialer of the secure SOCKS proxy: what a factory-built HTTP transport
// uses to open its connections when the client options enable the proxy.
//
// Each dial opens a TCP connection to the proxy, runs TLS 1.3 with the
// client certificate over it (plain TCP when the configuration allows it),
// negotiates SOCKS5 with the data source's user and password, and asks the
// proxy to CONNECT to the target by the name the request uses. The whole dial
// is bounded by the proxy timeout and follows the call's cancellation.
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
// that the caller owns and closes; it carries the target's bytes in the
// clear. Honours the context's cancellation and deadline. Safe for concurrent
// use.
using ContextDialer = std::function<core::Result<int>(
    const core::Context& ctx, std::string_view network, std::string_view address)>;

// The instrumented proxy dialer of `options` (instrumented.h). Fills the
// defaults first: absent timeouts are 30 s and 30 s, an absent client
// configuration is read from the environment (environment.h). Fails with
// "proxy not enabled", "client config is not set", or "instantiating tls
// dialer: <reason>" when the TLS settings do not make a client (tls.h).
// The dialer keeps the TLS tunnels of its connections; they end when the
// last copy of the dialer is destroyed.
core::Result<ContextDialer> NewSecureSocksProxyContextDialer(const Options& options);

}  // namespace backend::proxy
