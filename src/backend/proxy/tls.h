// The TLS client side of connections to the secure SOCKS proxy: TLS 1.3 at
// least, the configured client certificate, the configured CA certificates
// as the only trusted roots, and the proxy's certificate checked against the
// server name (the host of the proxy address when no name is configured).
//
//   auto tls = TLSClient::New(cfg);            // once per dialer
//   auto session = (*tls)->Handshake(fd, limits);  // per connection
//
// A TLSClient is immutable and safe for concurrent use; a session belongs to
// the one connection it was made for.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/proxy/net.h"
#include "backend/proxy/options.h"
#include "core/error.h"

struct ssl_st;
struct ssl_ctx_st;

namespace backend::proxy {

// One TLS session over a socket it does not own. Frees the session (without
// sending anything) when destroyed.
class TLSSession {
 public:
  TLSSession() = default;
  explicit TLSSession(ssl_st* ssl) : ssl_(ssl) {}
  TLSSession(TLSSession&& other) noexcept : ssl_(other.ssl_) { other.ssl_ = nullptr; }
  TLSSession& operator=(TLSSession&& other) noexcept;
  TLSSession(const TLSSession&) = delete;
  TLSSession& operator=(const TLSSession&) = delete;
  ~TLSSession();

  ssl_st* get() const { return ssl_; }
  // Gives up ownership.
  ssl_st* release();

 private:
  ssl_st* ssl_ = nullptr;
};

class TLSClient {
 public:
  // The client of `cfg`'s certificates: the CA texts of RootCAsVals with the
  // key pair ClientCertVal/ClientKeyVal when RootCAsVals has entries, else
  // the CA files of RootCAs with the key-pair files ClientCert/ClientKey.
  // Fails with "root ca is invalid" (an entry whose first PEM block is not a
  // certificate), "failed to append CA certificate to pool" / "failed to
  // append CA certificate <path>" (no certificate added from an entry), "one
  // or more root ca are required", a file's read error ("open <path>: no
  // such file or directory"), the key pair's parse error, or "no server name
  // to check the proxy certificate against" (no ServerName and no host in
  // ProxyAddress).
  static core::Result<std::shared_ptr<const TLSClient>> New(const ClientCfg& cfg);
  ~TLSClient();
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  // The name the proxy's certificate must carry (a DNS name or an IP).
  const std::string& server_name() const { return server_name_; }

  // Runs the client handshake over the connected non-blocking socket `fd`
  // within `limits`. Errors read "tls: <reason>", "tls: failed to verify
  // certificate: <reason>", "EOF" (the proxy closed the connection) or the
  // limit's error ("i/o timeout", "operation was canceled").
  core::Result<TLSSession> Handshake(int fd, const DialLimits& limits) const;

 private:
  TLSClient() = default;
  ssl_ctx_st* ctx_ = nullptr;
  std::string server_name_;
  bool server_name_is_ip_ = false;
};

// Reads up to `n` bytes from the session into `buf` and writes `data`
// through it, waiting within `limits`. Read returns 0 at the end of the
// stream. Errors read like Handshake's.
core::Result<size_t> TLSRead(ssl_st* ssl, int fd, char* buf, size_t n, const DialLimits& limits);
core::Status TLSWrite(ssl_st* ssl, int fd, std::string_view data, const DialLimits& limits);

// A socket BIO for `fd` whose writes never raise SIGPIPE; attached to `ssl`
// for both directions. The BIO does not own the descriptor.
void AttachSocket(ssl_st* ssl, int fd);

}  // namespace backend::proxy
