// The HTTP client factory: clients, transports and TLS configurations built
// from an `Options` record (options.h).
//
//   httpclient::Options opts;
//   opts.BasicAuth = httpclient::BasicAuthOptions{"user", password};
//   auto client = httpclient::New(opts);   // 30 s limit, default chain
//
// A built client's requests pass the middleware chain (default: tracing,
// basic auth, custom headers, contextual middlewares) and then a libcurl
// transport of its own with the options' timeouts, pool limits and TLS
// settings; it speaks HTTP/1.1, asks for gzip and takes proxies from the
// environment. Clients and transports are immutable and safe for concurrent
// use. The factory works on a copy of the options.
#pragma once

#include <memory>

#include "backend/httpclient/http.h"
#include "backend/httpclient/options.h"
#include "backend/httpclient/tls_config.h"
#include "core/error.h"

namespace backend::httpclient {

// The process-wide default client itself: no overall time limit, the default
// transport, no middleware.
std::shared_ptr<Client> New();
// A new client over GetTransport(options) whose overall time limit is the
// `Timeout` of the options' timeouts; `ConfigureClient` is called on it.
// Errors of GetTransport are returned unchanged.
core::Result<std::shared_ptr<Client>> New(const Options& options);

// The process-wide default transport.
std::shared_ptr<RoundTripper> GetTransport();
// A new transport with the options' settings wrapped in the middleware chain
// (the outermost stage is returned). Fails with the TLS errors of
// GetTLSConfig, "middleware with name <name> already exists", or the secure
// SOCKS proxy's error.
core::Result<std::shared_ptr<RoundTripper>> GetTransport(const Options& options);

// A new, empty TLS configuration.
TLSConfig GetTLSConfig();
// The TLS configuration of `options.TLS`: "failed to parse TLS CA PEM
// certificate" when a CA text holds no certificate; the key-pair error of
// X509KeyPair when both the client certificate and key are set and do not
// make a pair. A certificate without its key (or the reverse) is ignored
// with a warning in the log.
core::Result<TLSConfig> GetTLSConfig(const Options& options);

}  // namespace backend::httpclient
