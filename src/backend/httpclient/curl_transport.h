// The libcurl transport: the innermost round tripper, which owns a connection
// pool and does the network work.
//
// Each transport keeps its own pool (a libcurl share handle for connections,
// DNS answers and TLS sessions, plus reused easy handles). It speaks HTTP/1.1,
// asks for gzip and decompresses answers unless the request names its own
// Accept-Encoding, follows up to 10 redirects (custom Authorization headers
// are not sent to another host), and takes its proxy per request from a
// `ProxyConfig`. A request follows its context: cancellation or a passed
// deadline aborts the transfer within about 50 ms and fails it with the
// context's error; a request whose context has no deadline is stopped after
// `request_timeout`. A response body that grows past `max_body_bytes` once
// decompressed fails the request as soon as it does, and the rest of the body
// is not read. Failures carry core::ErrorKind flags (kNetwork,
// kConnectionRefused, kTimeout, kCanceled, kDeadlineExceeded) and read like
// `dial tcp 127.0.0.1:1: connect: connection refused`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backend/httpclient/http.h"
#include "backend/httpclient/proxy.h"
#include "backend/proxy/dialer.h"
#include "core/time.h"

namespace backend::httpclient {

// The settings of one transport. The defaults are those of the process-wide
// default transport.
struct TransportOptions {
  // Limit for opening a TCP connection (name lookup included); zero: none of
  // our own. Fails with "dial tcp <address>: i/o timeout".
  core::Duration dial_timeout = std::chrono::seconds(30);
  // TCP keep-alive probe period; zero: the system's, negative: no probes.
  core::Duration keep_alive = std::chrono::seconds(30);
  // Limit for the TLS handshake once the TCP connection is open; zero: none.
  // Fails with "TLS handshake timeout".
  core::Duration tls_handshake_timeout = std::chrono::seconds(10);
  // How long a request that carries "Expect: 100-continue" waits for the
  // interim answer before it sends its body anyway; zero: it does not wait.
  // Requests without that header never ask for it.
  core::Duration expect_continue_timeout = std::chrono::seconds(1);
  // Limit for the response headers after the request was sent; zero: none.
  // Fails with "timeout awaiting response headers".
  core::Duration response_header_timeout{0};
  // Connections per host (scheme, host and port), in use or being opened;
  // requests beyond it wait for one to finish. Zero: no limit.
  int64_t max_conns_per_host = 0;
  // Connections kept in the pool, all hosts; zero: no limit.
  int64_t max_idle_conns = 100;
  // Idle connections kept per host; zero: 2. A request that finds more
  // requests to its host in flight than this closes its connection when done.
  int64_t max_idle_conns_per_host = 0;
  // Pooled connections idle longer than this are closed (whole seconds,
  // rounded up); zero: never for idleness.
  core::Duration idle_conn_timeout = std::chrono::seconds(90);

  // TLS. Empty PEM texts: the system's trust store and no client certificate.
  // With `custom_roots` the roots in `ca_pem` are the only ones trusted.
  bool custom_roots = false;
  std::string ca_pem;
  std::string client_cert_pem;
  std::string client_key_pem;
  bool insecure_skip_verify = false;
  // Name sent for SNI and checked against the server's certificate instead
  // of the URL's host; empty: the URL's host.
  std::string server_name;
  // TLS protocol versions as numbers (0x0303 = TLS 1.2); zero: library bounds.
  uint16_t min_tls_version = 0;
  uint16_t max_tls_version = 0;

  // Proxy selection; absent: the process environment, read once per transport.
  std::optional<ProxyConfig> proxy;
  // Opens every new connection instead of a direct TCP connect, given the
  // target as the request names it (no name lookup on our side); proxies of
  // `proxy` are then not used. Empty: direct connections.
  proxy::ContextDialer dialer;
  // The most a response body may hold once decompressed; a longer one fails
  // with "response body too large (limit <n> bytes)". Zero or negative: the
  // process-wide limit (limits.h).
  int64_t max_body_bytes = 0;
  // The limit of a request whose context carries no deadline; it then fails
  // with "net/http: request not done within <d>, the limit for requests
  // without a deadline". Zero or negative: the process-wide limit (limits.h).
  core::Duration request_timeout{0};

  // Sent when a request has no User-Agent header; empty: none.
  std::string user_agent = "vantor-korimo-datasource";
};

// Builds a transport with its own connection pool. Safe for concurrent use.
std::shared_ptr<RoundTripper> NewCurlTransport(TransportOptions options = {});

// Initialises libcurl once per process; the default transport calls it, and
// the process entry may call it early, before other threads start.
void CurlGlobalInit();

}  // namespace backend::httpclient
