// The record from which the client factory (factory.h) builds HTTP clients:
// timeouts and pool limits, TLS, basic auth, custom headers, the secure SOCKS
// proxy, the middleware chain and hooks that adjust what is built.
//
// Every optional member may be absent; the factory fills in defaults on its
// own copy and never changes the caller's record. Plain value records.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/httpclient/curl_transport.h"
#include "backend/httpclient/http.h"
#include "backend/httpclient/tls_config.h"
#include "backend/proxy/options.h"
#include "core/time.h"

namespace backend::httpclient {

// Timeouts and connection-pool limits of a client and its transport.
struct TimeoutOptions {
  // Overall limit of one exchange, and the transport's limit for the
  // response headers once the request was written; 0: no limit.
  core::Duration Timeout{0};
  // Limit for opening a TCP connection; 0: only the system's.
  core::Duration DialTimeout{0};
  // TCP keep-alive period; 0: the system's default, negative: no probes.
  core::Duration KeepAlive{0};
  // Limit for the TLS handshake; 0: no limit.
  core::Duration TLSHandshakeTimeout{0};
  // Wait for a 100 (Continue) answer when a request asks for one; 0: the
  // body is sent at once.
  core::Duration ExpectContinueTimeout{0};
  // Connections per host, in use, being opened and idle; 0: no limit.
  int64_t MaxConnsPerHost = 0;
  // Idle connections kept, all hosts; 0: no limit.
  int64_t MaxIdleConns = 0;
  // Idle connections kept per host; 0: 2.
  int64_t MaxIdleConnsPerHost = 0;
  // Idle pooled connections are closed after this; 0: never for idleness.
  core::Duration IdleConnTimeout{0};

  friend bool operator==(const TimeoutOptions&, const TimeoutOptions&) = default;
};

// The process-wide default timeouts: 30 s overall, 10 s dial, 30 s
// keep-alive, 10 s TLS handshake, 1 s expect-continue, no per-host connection
// limit, 100 idle connections overall and per host, 90 s idle timeout.
const TimeoutOptions& DefaultTimeoutOptions();

struct BasicAuthOptions {
  std::string User{};
  std::string Password{};  // a secret

  friend bool operator==(const BasicAuthOptions&, const BasicAuthOptions&) = default;
};

struct TLSOptions {
  // Roots to trust instead of the system pool (PEM); empty: system pool.
  std::string CACertificate{};
  // Client certificate chain (PEM); used only together with ClientKey.
  std::string ClientCertificate{};
  // Its private key (PEM); a secret.
  std::string ClientKey{};
  bool InsecureSkipVerify = false;
  // Server name for SNI and verification; empty: the request's host.
  std::string ServerName{};
  // TLS protocol versions (0x0303 = TLS 1.2); 0: the TLS library's bounds.
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;

  friend bool operator==(const TLSOptions&, const TLSOptions&) = default;
};

// Request-signing settings, carried for middlewares that sign requests.
struct SigV4Config {
  std::string AuthType{};
  std::string Profile{};
  std::string Service{};
  std::string AccessKey{};
  std::string SecretKey{};  // a secret
  std::string AssumeRoleARN{};
  std::string ExternalID{};
  std::string Region{};

  friend bool operator==(const SigV4Config&, const SigV4Config&) = default;
};

// Header name (as written) to its values in order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

class Middleware;
using MiddlewarePtr = std::shared_ptr<const Middleware>;

struct Options;
using ConfigureMiddlewareFunc =
    std::function<std::vector<MiddlewarePtr>(const Options&, std::vector<MiddlewarePtr>)>;
// Gets the finished client and may change or replace it.
using ConfigureClientFunc = std::function<void(const Options&, Client&)>;
// Gets the settings of the transport before the transport is made from them
// (the libcurl transport takes its settings at construction).
using ConfigureTransportFunc = std::function<void(const Options&, TransportOptions&)>;
using ConfigureTLSConfigFunc = std::function<void(const Options&, TLSConfig&)>;

struct Options {
  // Absent: DefaultTimeoutOptions().
  std::optional<TimeoutOptions> Timeouts{};
  // Absent: the basic-auth middleware does nothing.
  std::optional<BasicAuthOptions> BasicAuth{};
  // Absent: an empty TLS configuration (the TLS library's defaults).
  std::optional<TLSOptions> TLS{};
  std::optional<SigV4Config> SigV4;
  // Absent or not enabled: no secure SOCKS proxy.
  std::optional<proxy::Options> ProxyOptions{};
  // Headers that the custom-headers middleware puts on every request.
  HeaderMap Header;
  // Free data for middlewares.
  std::map<std::string, std::any> CustomOptions;
  // Attributes of the client span of each request.
  std::map<std::string, std::string> Labels;
  // The chain, outermost first. Absent: DefaultMiddlewares(); present but
  // empty: no middleware at all.
  std::optional<std::vector<MiddlewarePtr>> Middlewares{};
  // Hooks; each gets the options with their defaults filled in.
  ConfigureMiddlewareFunc ConfigureMiddleware;
  ConfigureClientFunc ConfigureClient;
  ConfigureTransportFunc ConfigureTransport;
  ConfigureTLSConfigFunc ConfigureTLSConfig;
  // Lets the call's forwarded host headers onto this client's requests.
  bool ForwardHTTPHeaders = false;
  // The most a response body may hold once decompressed; zero: the
  // process-wide limit (limits.h, 256 MiB unless the environment raises it).
  int64_t MaxResponseBodyBytes = 0;
};

}  // namespace backend::httpclient
