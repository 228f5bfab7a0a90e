/*
 * Builds a dialer that reaches targets through a SOCKS5 proxy, over TLS or plain TCP. The factory
 * fills in defaults, creates the TLS client and tunnel set if needed, and puts them in one
 * SocksDialer shared by the copies of the returned function. Each dial connects, runs the
 * handshake when TLS is on, and negotiates through a Stream, so the SOCKS code is the same for
 * both transports. A guard owns the socket until the dial hands it on.
 */
#include "backend/proxy/dialer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "backend/proxy/environment.h"
#include "backend/proxy/instrumented.h"
#include "backend/proxy/net.h"
#include "backend/proxy/op_error.h"
#include "backend/proxy/socks5.h"
#include "backend/proxy/tls.h"
#include "backend/proxy/tunnel.h"
#include "core/format.h"

namespace backend::proxy {
namespace {

// Borrows the descriptor and does not close it. Calls try the socket first and wait only when it
// makes no progress, so the descriptor must be non-blocking, or recv and send could block past the
// limits.
class PlainStream final : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  core::Result<size_t> Read(char* buf, size_t n, const DialLimits& limits) override {
    for (;;) {
      const ssize_t r = ::recv(fd_, buf, n, 0);
      // For a nonzero `n`, a result of 0 means the peer has closed its side; it is returned as
      // success, so callers must check for it.
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return core::Fail(core::Error(std::string("read: ") + std::strerror(errno))
                              .WithKinds(core::ErrorKind::kNetwork));
      }
      if (auto st = limits.Wait(fd_, POLLIN); !st) return core::Fail(st.error());
    }
  }
  core::Status Write(std::string_view data, const DialLimits& limits) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
      // SIGPIPE, which by default ends the process.
      const ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (w > 0) {
        // send may take only a part: after 4 of 10 bytes, the loop goes on with the other 6.
        data.remove_prefix(static_cast<size_t>(w));
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return core::Fail(core::Error(std::string("write: ") + std::strerror(errno))
                              .WithKinds(core::ErrorKind::kNetwork));
      }
      if (auto st = limits.Wait(fd_, POLLOUT); !st) return st;
    }
    return {};
  }

 private:
  int fd_;
};

// Owns neither the session nor the descriptor; both must stay valid while the stream is in use.
class TLSStream final : public Stream {
 public:
  TLSStream(ssl_st* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  core::Result<size_t> Read(char* buf, size_t n, const DialLimits& limits) override {
    return TLSRead(ssl_, fd_, buf, n, limits);
  }
  core::Status Write(std::string_view data, const DialLimits& limits) override {
    return TLSWrite(ssl_, fd_, data, limits);
  }

 private:
  ssl_st* ssl_;
  int fd_;
};

// Closes a descriptor unless it was released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, which the destructor skips, so the new owner alone closes the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// What every dial of one dialer shares. Immutable after construction
// except the tunnel set, which is safe for concurrent use.
struct SocksDialer {
  ClientCfg cfg;
  std::optional<AuthOptions> auth;
  TimeoutOptions timeouts;
  std::shared_ptr<const TLSClient> tls;  // null: plain TCP to the proxy
  std::unique_ptr<TunnelSet> tunnels;

  core::Result<int> Dial(const core::Context& ctx, std::string_view network,
                         std::string_view address) const {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return core::Fail(core::Sprintf("socks connect %s %s: network not implemented", network, address));
    }
    // Built before connecting, so an address that makes no valid request fails without opening a
    // connection.
    auto request = ConnectRequest(address);
    if (!request) return core::Fail(core::Errorf("socks connect %s %s: %w", network, address, request.error()));
    auto op_error = [&](const core::Error& inner) {
      return core::Fail(NetOpError("socks connect", network, cfg.ProxyAddress, address, inner));
    };
    // One set of limits serves the TCP connect, the TLS handshake and the SOCKS exchange, so the
    // timeout applies to the dial as a whole and does not restart at each step.
    const DialLimits limits(ctx, timeouts.Timeout);
    auto fd = DialTCP(cfg.ProxyAddress, limits, timeouts.KeepAlive);
    if (!fd) return op_error(fd.error());
    FdGuard conn(*fd);
    if (!tls) {
      PlainStream stream(conn.get());
      if (auto st = Socks5Connect(stream, *request, auth, limits); !st) return op_error(st.error());
      // The transport reads and writes it with blocking calls.
      SetNonBlocking(conn.get(), false);
      return conn.release();
    }
    // The session is declared after the guard, so if the SOCKS exchange fails it is destroyed
    // before the socket is closed.
    auto session = tls->Handshake(conn.get(), limits);
    if (!session) return op_error(session.error());
    TLSStream stream(session->get(), conn.get());
    if (auto st = Socks5Connect(stream, *request, auth, limits); !st) return op_error(st.error());
    // Session and socket pass to the tunnel set together. The guard gives up the proxy socket, and
    // the caller receives the descriptor that Open returns instead.
    auto local = tunnels->Open(std::move(*session), conn.release());
    if (!local) return core::Fail(local.error());
    return *local;
  }
};

}  // namespace

core::Result<ContextDialer> NewSecureSocksProxyContextDialer(const Options& options) {
  Options o = options;
  if (!o.Timeouts) o.Timeouts = TimeoutOptions{};
  if (!o.ClientCfg) o.ClientCfg = ClientCfgFromEnvironment();
  if (!o.Enabled) return core::Fail("proxy not enabled");
  if (!o.ClientCfg) return core::Fail("client config is not set");

  auto socks = std::make_shared<SocksDialer>();
  socks->cfg = *o.ClientCfg;
  socks->auth = o.Auth;
  socks->timeouts = *o.Timeouts;
  // In insecure mode `tls` and `tunnels` both stay null; Dial tests `tls` and returns before it
  // would use `tunnels`.
  if (!socks->cfg.AllowInsecure) {
    auto tls = TLSClient::New(socks->cfg);
    if (!tls) return core::Fail(core::Errorf("instantiating tls dialer: %w", tls.error()));
    socks->tls = std::move(*tls);
    socks->tunnels = std::make_unique<TunnelSet>();
  }
  // The key material lives in the TLS client now; the copy goes.
  socks->cfg.ClientKeyVal.assign(socks->cfg.ClientKeyVal.size(), '\0');
  socks->cfg.ClientKeyVal.clear();
  // The shared pointer in the lambda keeps the configuration and the tunnels alive until the last
  // copy of the dialer goes.
  return NewInstrumentedDialer(
      o.DatasourceName, o.DatasourceType,
      [socks](const core::Context& ctx, std::string_view network, std::string_view address) {
        return socks->Dial(ctx, network, address);
      });
}

}  // namespace backend::proxy
