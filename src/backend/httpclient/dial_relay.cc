/*
 * Pairs loopback connections with sockets dialed elsewhere and copies bytes between them, one
 * thread per pair. Expect has to register a dialed socket under the peer's source port before that
 * peer is accepted, because AcceptLoop closes a connection it cannot match. A claimed socket moves
 * from expected_ to live_ and is closed by its Pump; an unclaimed one is closed by the destructor
 * or by a later Expect for the same port. mu_ guards expected_, live_ and pumps_, which callers,
 * the accept thread and the pumps share.
 */
#include "backend/httpclient/dial_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace backend::httpclient {
namespace {

// Writes all of `data`; false when the peer is gone.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // Without MSG_NOSIGNAL, a send to a closed peer would raise SIGPIPE, whose default action ends
    // the process.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

DialRelay::DialRelay() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listener_, 128);
  // The port in addr was 0, so the kernel picked one at bind; it is read back here.
  socklen_t len = sizeof(addr);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

DialRelay::~DialRelay() {
  stop_ = true;
  // After this join no new pump can start, so the lists handled below are final.
  acceptor_.join();
  std::list<PumpThread> pumps;
  {
    std::lock_guard<profiling::Mutex> lock(mu_);
    // Pumps wait in poll without a timeout. A shutdown wakes them, while closing the descriptors
    // stays their own job.
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    for (auto& [port, fd] : expected_) ::close(fd);
    expected_.clear();
    // Taken out here and joined without the lock: a pump needs mu_ to finish, so joining under it
    // would deadlock.
    pumps.swap(pumps_);
  }
  for (PumpThread& p : pumps) p.thread.join();
  ::close(listener_);
}

void DialRelay::Expect(uint16_t local_port, int dialed) {
  std::lock_guard<profiling::Mutex> lock(mu_);
  if (auto it = expected_.find(local_port); it != expected_.end()) ::close(it->second);
  expected_[local_port] = dialed;
}

void DialRelay::AcceptLoop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms timeout bounds how long the destructor waits for stop_ to be noticed.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const uint16_t from = ntohs(peer.sin_port);
    std::lock_guard<profiling::Mutex> lock(mu_);
    for (auto it = pumps_.begin(); it != pumps_.end();) {
      // done is set after Pump has returned and released mu_, so this join cannot block on the
      // lock held here.
      if (*it->done) {
        it->thread.join();
        it = pumps_.erase(it);
      } else {
        ++it;
      }
    }
    auto it = expected_.find(from);
    if (it == expected_.end() || stop_) {
      // Not one of ours (or too late): nothing to pair it with.
      ::close(fd);
      continue;
    }
    const int dialed = it->second;
    expected_.erase(it);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Listed before the thread starts, so the destructor can find both sockets of a running pump.
    live_.push_back(fd);
    live_.push_back(dialed);
    auto done = std::make_shared<std::atomic<bool>>(false);
    pumps_.push_back({std::thread([this, fd, dialed, done] {
                        Pump(fd, dialed);
                        *done = true;
                      }),
                      done});
  }
}

// Copies bytes both ways; a side that ends its stream has the end passed on,
// and the pump stops when both directions ended or a write fails.
void DialRelay::Pump(int a, int b) {
  bool open[2] = {true, true};  // reading from a, from b
  const int fds[2] = {a, b};
  char buf[16384];
  while (open[0] || open[1]) {
    pollfd p[2];
    int n = 0, which[2];
    for (int i = 0; i < 2; ++i) {
      // An ended side is left out of the poll set; its end of stream would keep poll returning at
      // once.
      if (!open[i]) continue;
      p[n] = {fds[i], POLLIN, 0};
      which[n++] = i;
    }
    if (::poll(p, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool failed = false;
    for (int k = 0; k < n; ++k) {
      if ((p[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const int from = which[k], to = 1 - from;
      ssize_t r = ::recv(fds[from], buf, sizeof(buf), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // Only this direction ends: when a finishes sending, b can still deliver its answer.
        open[from] = false;
        ::shutdown(fds[to], SHUT_WR);
        continue;
      }
      if (!WriteAll(fds[to], buf, static_cast<size_t>(r))) failed = true;
    }
    if (failed) break;
  }
  // Unlisting and closing under one lock keeps the destructor from shutting down a descriptor
  // number that was reused meanwhile.
  std::lock_guard<profiling::Mutex> lock(mu_);
  for (int fd : {a, b}) {
    live_.erase(std::remove(live_.begin(), live_.end(), fd), live_.end());
    ::close(fd);
  }
}

}  // namespace backend::httpclient
