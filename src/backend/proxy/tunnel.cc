#include "backend/proxy/tunnel.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "backend/proxy/net.h"

namespace backend::proxy {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBufferSize = 16384;

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

TunnelSet::TunnelSet(core::Duration linger) : linger_(linger) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
}

TunnelSet::~TunnelSet() {
  std::list<std::unique_ptr<Tunnel>> tunnels;
  {
    std::lock_guard<profiling::Mutex> lock(mu_);
    if (stop_[1] >= 0) ::close(stop_[1]);  // every pump sees the hang-up
    stop_[1] = -1;
    tunnels.swap(tunnels_);
  }
  for (auto& t : tunnels) t->thread.join();
  if (stop_[0] >= 0) ::close(stop_[0]);
}

size_t TunnelSet::Running() const {
  std::lock_guard<profiling::Mutex> lock(mu_);
  size_t n = 0;
  for (const auto& t : tunnels_) n += t->done ? 0 : 1;
  return n;
}

core::Result<int> TunnelSet::Open(TLSSession session, int fd) {
  auto fail = [&](std::string why) {
    ::close(fd);
    return core::Fail(core::Error(std::move(why)));
  };
  if (stop_[0] < 0) return fail("tunnel: no stop pipe");
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail(std::string("tunnel: socketpair: ") + std::strerror(errno));
  }
  SetNonBlocking(pair[1], true);
  std::lock_guard<profiling::Mutex> lock(mu_);
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = tunnels_.erase(it);
    } else {
      ++it;
    }
  }
  auto tunnel = std::make_unique<Tunnel>();
  Tunnel* t = tunnel.get();
  ssl_st* ssl = session.get();
  try {
    t->thread = std::thread([this, t, ssl, fd, local = pair[1]] {
      Pump(ssl, fd, local);
      SSL_free(ssl);
      ::close(fd);
      ::close(local);
      t->done = true;
    });
  } catch (const std::system_error& e) {
    ::close(pair[0]);
    ::close(pair[1]);
    return fail(std::string("tunnel: ") + e.what());
  }
  session.release();  // the thread owns it now
  tunnels_.push_back(std::move(tunnel));
  return pair[0];
}

// Moves bytes between the TLS session on `net` and the local socket `local`
// (both non-blocking) until both directions have ended, a side fails, the
// proxy does not close within the linger time after we did, or the set stops.
void TunnelSet::Pump(ssl_st* ssl, int net, int local) const {
  char up[kBufferSize];    // local -> TLS
  char down[kBufferSize];  // TLS -> local
  size_t up_len = 0, up_off = 0, down_len = 0, down_off = 0;
  bool local_eof = false;   // nothing more comes from the local side
  bool tls_eof = false;     // nothing more comes from the proxy
  bool local_shut = false;  // the local side was told
  bool tls_shut = false;    // close_notify sent (or being sent)
  std::optional<Clock::time_point> linger_until;

  for (;;) {
    bool progress = false;
    short net_events = 0, local_events = 0;

    // Proxy -> local.
    if (!tls_eof && down_len == 0) {
      ERR_clear_error();
      const int r = SSL_read(ssl, down, sizeof(down));
      if (r > 0) {
        down_len = static_cast<size_t>(r);
        down_off = 0;
        progress = true;
      } else {
        const int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_WANT_READ) {
          net_events |= POLLIN;
        } else if (err == SSL_ERROR_WANT_WRITE) {
          net_events |= POLLOUT;
        } else if (err == SSL_ERROR_ZERO_RETURN) {
          tls_eof = true;
          progress = true;
        } else {
          // Reset, truncation or a protocol error: the connection is over.
          ERR_clear_error();
          return;
        }
      }
    }
    if (down_len > 0) {
      const ssize_t w = ::send(local, down + down_off, down_len - down_off, MSG_NOSIGNAL);
      if (w > 0) {
        down_off += static_cast<size_t>(w);
        if (down_off == down_len) down_len = 0;
        progress = true;
      } else if (w < 0 && WouldBlock(errno)) {
        local_events |= POLLOUT;
      } else {
        return;  // the caller's end is gone
      }
    }
    if (tls_eof && down_len == 0 && !local_shut) {
      ::shutdown(local, SHUT_WR);
      local_shut = true;
      progress = true;
    }

    // Local -> proxy.
    if (!local_eof && up_len == 0) {
      const ssize_t r = ::recv(local, up, sizeof(up), 0);
      if (r > 0) {
        up_len = static_cast<size_t>(r);
        up_off = 0;
        progress = true;
      } else if (r == 0) {
        local_eof = true;
        progress = true;
      } else if (WouldBlock(errno)) {
        local_events |= POLLIN;
      } else {
        return;
      }
    }
    if (up_len > 0) {
      ERR_clear_error();
      const int w = SSL_write(ssl, up + up_off, static_cast<int>(up_len - up_off));
      if (w > 0) {
        up_off += static_cast<size_t>(w);
        if (up_off == up_len) up_len = 0;
        progress = true;
      } else {
        const int err = SSL_get_error(ssl, w);
        if (err == SSL_ERROR_WANT_WRITE) {
          net_events |= POLLOUT;
        } else if (err == SSL_ERROR_WANT_READ) {
          net_events |= POLLIN;
        } else {
          ERR_clear_error();
          return;
        }
      }
    }
    if (local_eof && up_len == 0 && !tls_shut) {
      ERR_clear_error();
      SSL_shutdown(ssl);  // queues close_notify; a blocked send is retried below
      ERR_clear_error();
      tls_shut = true;
      linger_until = Clock::now() + linger_;
      progress = true;
    }
    if (tls_shut && local_shut) return;  // both directions are done
    if (progress) continue;

    int timeout = -1;
    if (linger_until) {
      const auto left = *linger_until - Clock::now();
      if (left <= Clock::duration::zero()) return;
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    if (tls_shut && SSL_want_write(ssl)) net_events |= POLLOUT;
    // A side that we wait nothing from is left out, so that its pending
    // hang-up cannot wake the loop again and again.
    pollfd p[3] = {{stop_[0], POLLIN, 0},
                   {net_events != 0 ? net : -1, net_events, 0},
                   {local_events != 0 ? local : -1, local_events, 0}};
    const int rc = ::poll(p, 3, timeout);
    if (rc < 0 && errno != EINTR) return;
    if (p[0].revents != 0) return;  // the set is stopping
    if (tls_shut && (p[1].revents & POLLOUT) != 0) {
      ERR_clear_error();
      SSL_shutdown(ssl);
      ERR_clear_error();
    }
  }
}

}  // namespace backend::proxy
