/*
 * Turns an Options record into a client by filling in defaults, deriving the TLS configuration,
 * mapping both onto transport settings and wrapping the resulting libcurl transport in the
 * middleware chain. The caller's hooks run between these steps in a fixed order: TLS, transport,
 * middleware, then client. Each hook can therefore change what the steps before it produced, and
 * the next steps use its result. An error at a step ends the build, so no partly configured
 * transport is returned.
 */
#include "backend/httpclient/factory.h"

#include "backend/httpclient/middleware.h"
#include "backend/log/log.h"
#include "backend/proxy/client.h"

namespace backend::httpclient {
namespace {

using std::chrono::seconds;

// The factory's own copy of the options with the defaults filled in.
Options FillDefaults(const Options& options) {
  // Later code dereferences Timeouts and Middlewares without a check, so both must be set here.
  // Values already present are kept, which makes a second pass harmless.
  Options filled = options;
  if (!filled.Timeouts) filled.Timeouts = DefaultTimeoutOptions();
  if (!filled.Middlewares) filled.Middlewares = DefaultMiddlewares();
  return filled;
}

core::Result<TLSConfig> TLSConfigOf(const Options& options) {
  TLSConfig config;
  if (!options.TLS) return config;
  const TLSOptions& tls = *options.TLS;
  config.InsecureSkipVerify = tls.InsecureSkipVerify;
  config.ServerName = tls.ServerName;
  if (!tls.CACertificate.empty()) {
    ParsedCertificates roots = ParseCertificates(tls.CACertificate);
    // A CA text that yields no certificate is an error; continuing would leave RootCAs unset and
    // fall back to the system's trust store.
    if (roots.count == 0) return core::Fail("failed to parse TLS CA PEM certificate");
    config.RootCAs = std::move(roots.pem);
  }
  const bool has_cert = !tls.ClientCertificate.empty(), has_key = !tls.ClientKey.empty();
  if (has_cert && has_key) {
    auto pair = X509KeyPair(tls.ClientCertificate, tls.ClientKey);
    if (!pair) return core::Fail(pair.error());
    config.Certificates.push_back(std::move(*pair));
  } else if (has_cert != has_key) {
    // Mutual TLS must not switch itself off unnoticed.
    log::Default()->Warn(has_cert ? "TLS client certificate ignored: the client key is missing"
                                  : "TLS client key ignored: the client certificate is missing");
  }
  // Zero means not configured and keeps the bound that TLSConfig starts with.
  if (tls.MinVersion != 0) config.MinVersion = tls.MinVersion;
  if (tls.MaxVersion != 0) config.MaxVersion = tls.MaxVersion;
  return config;
}

TransportOptions TransportSettings(const TimeoutOptions& t, const TLSConfig& tls) {
  TransportOptions s;
  s.dial_timeout = t.DialTimeout;
  s.keep_alive = t.KeepAlive;
  s.tls_handshake_timeout = t.TLSHandshakeTimeout;
  s.expect_continue_timeout = t.ExpectContinueTimeout;
  // Timeout is used twice: here it limits the wait for response headers, and in New it also limits
  // the whole exchange.
  s.response_header_timeout = t.Timeout;
  s.max_conns_per_host = t.MaxConnsPerHost;
  s.max_idle_conns = t.MaxIdleConns;
  s.max_idle_conns_per_host = t.MaxIdleConnsPerHost;
  s.idle_conn_timeout = t.IdleConnTimeout;
  // RootCAs being present, not its content, is what switches the system's trust store off.
  if (tls.RootCAs) {
    s.custom_roots = true;
    s.ca_pem = *tls.RootCAs;
  }
  if (!tls.Certificates.empty()) {
    // The transport takes one client certificate, so only the first pair is used, even if a hook
    // added more.
    s.client_cert_pem = tls.Certificates.front().CertificatePEM;
    s.client_key_pem = tls.Certificates.front().KeyPEM;
  }
  s.insecure_skip_verify = tls.InsecureSkipVerify;
  s.server_name = tls.ServerName;
  s.min_tls_version = tls.MinVersion;
  s.max_tls_version = tls.MaxVersion;
  return s;
}

}  // namespace

// Two values differ from the TransportOptions defaults: dialing gets 10 s instead of 30 s, and 100
// idle connections are kept per host, where a zero there would mean 2.
const TimeoutOptions& DefaultTimeoutOptions() {
  static const TimeoutOptions defaults{
      .Timeout = seconds(30),
      .DialTimeout = seconds(10),
      .KeepAlive = seconds(30),
      .TLSHandshakeTimeout = seconds(10),
      .ExpectContinueTimeout = seconds(1),
      .MaxConnsPerHost = 0,
      .MaxIdleConns = 100,
      .MaxIdleConnsPerHost = 100,
      .IdleConnTimeout = seconds(90),
  };
  return defaults;
}

std::shared_ptr<Client> New() { return DefaultClient(); }

core::Result<std::shared_ptr<Client>> New(const Options& options) {
  // GetTransport works on a copy of its own, so ConfigureClient sees the filled options but not a
  // middleware list replaced by ConfigureMiddleware.
  const Options filled = FillDefaults(options);
  auto transport = GetTransport(filled);
  if (!transport) return core::Fail(transport.error());
  auto client = std::make_shared<Client>(std::move(*transport), filled.Timeouts->Timeout);
  if (filled.ConfigureClient) filled.ConfigureClient(filled, *client);
  return client;
}

std::shared_ptr<RoundTripper> GetTransport() { return DefaultTransport(); }

core::Result<std::shared_ptr<RoundTripper>> GetTransport(const Options& options) {
  Options filled = FillDefaults(options);
  auto tls = TLSConfigOf(filled);
  if (!tls) return core::Fail(tls.error());
  if (filled.ConfigureTLSConfig) filled.ConfigureTLSConfig(filled, *tls);

  TransportOptions settings = TransportSettings(*filled.Timeouts, *tls);
  settings.max_body_bytes = filled.MaxResponseBodyBytes;
  // Runs once the limits and TLS values are in place, so the hook can override any of them,
  // max_body_bytes included.
  if (filled.ConfigureTransport) filled.ConfigureTransport(filled, settings);
  if (filled.ConfigureMiddleware) {
    filled.Middlewares = filled.ConfigureMiddleware(filled, *filled.Middlewares);
  }
  // An enabled proxy opens every connection; a proxy that cannot be set up
  // fails the transport rather than letting it connect around the proxy.
  if (auto st = proxy::New(filled.ProxyOptions)->ConfigureSecureSocksHTTPProxy(settings.dialer);
      !st) {
    return core::Fail(st.error());
  }
  return BuildMiddlewareChain(filled, *filled.Middlewares, NewCurlTransport(std::move(settings)));
}

TLSConfig GetTLSConfig() { return TLSConfig{}; }

// ConfigureTLSConfig is not applied here; only GetTransport calls it.
core::Result<TLSConfig> GetTLSConfig(const Options& options) {
  return TLSConfigOf(FillDefaults(options));
}

}  // namespace backend::httpclient
