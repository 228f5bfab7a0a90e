/*
 * Opens TCP connections that give up soon after the dial's context is done or its time runs out.
 * DialTCP splits the address, has Resolve turn the host into a list of addresses, and passes each
 * in turn to ConnectOne until one connects. A single DialLimits object travels the whole path and
 * holds the deadline, so lookup and connects spend from the same budget. Waiting is cut into
 * slices, with Expired asked again between them.
 */
#include "backend/proxy/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "backend/profiling/runtime/mutex.h"
#include "core/strings.h"

namespace backend::proxy {
namespace {

using Clock = core::Context::Clock;
// The longest single sleep in Wait and Resolve. A cancellation is noticed only when the context is
// asked again after a slice, so a larger value makes cancelling slower.
constexpr auto kSlice = std::chrono::milliseconds(50);

core::Error CanceledError() {
  return core::Error::Wrapping("operation was canceled", {core::ErrCanceled()})
      .WithKinds(core::ErrorKind::kCanceled);
}

// `from_context` decides whether the error also carries kDeadlineExceeded, which lets a caller
// tell the context's deadline from the dial's own timeout.
core::Error TimeoutError(bool from_context) {
  if (from_context) {
    return core::Error::Wrapping("i/o timeout", {core::ErrDeadlineExceeded()})
        .WithKinds(core::ErrorKind::kTimeout | core::ErrorKind::kDeadlineExceeded);
  }
  return core::Error("i/o timeout").WithKinds(core::ErrorKind::kTimeout);
}

// "dial tcp <address>: <inner>", keeping the inner error's kinds.
core::Error DialError(std::string_view address, const core::Error& inner) {
  std::string text = "dial tcp ";
  text += address;
  text += ": ";
  text += inner.Text();
  return core::Error::Wrapping(std::move(text), {inner}).WithKinds(core::ErrorKind::kNetwork);
}

// `err` is an errno value. A refusal gets a kind of its own so that callers need not compare
// texts.
core::Error ConnectError(int err) {
  if (err == ECONNREFUSED) {
    return core::Error("connect: connection refused")
        .WithKinds(core::ErrorKind::kNetwork | core::ErrorKind::kConnectionRefused);
  }
  return core::Error("connect: " + core::ErrnoText(err)).WithKinds(core::ErrorKind::kNetwork);
}

using AddrInfoPtr = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// A name lookup on a thread of its own, so that a slow resolver cannot hold a
// dial past its limits; the thread ends when the resolver answers.
struct Lookup {
  // Guards done, rc and result, which the resolver thread writes and the dialing thread reads.
  profiling::Mutex mu;
  profiling::CondVar cv;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  // Frees a list that nobody took: when the dial gave up first, the resolver thread holds the last
  // reference and this runs there.
  ~Lookup() {
    if (result != nullptr) freeaddrinfo(result);
  }
};

core::Result<AddrInfoPtr> Resolve(const HostPort& hp, const DialLimits& limits) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::string port = std::to_string(hp.port);
  if (IsIPLiteral(hp.host)) {
    // With AI_NUMERICHOST getaddrinfo only parses the text and asks no name server, so the call
    // can stay on this thread.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
      return core::Fail(core::Error("dial tcp: lookup " + hp.host + ": no such host")
                            .WithKinds(core::ErrorKind::kNetwork));
    }
    return AddrInfoPtr(res, &freeaddrinfo);
  }
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  // Shared by this call and the thread, so whichever finishes last destroys it.
  auto lookup = std::make_shared<Lookup>();
  try {
    // The thread is detached and may outlive the dial, so host, port and hints are captured by
    // value, not through `hp`.
    std::thread([lookup, hints, host = hp.host, port] {
      addrinfo* res = nullptr;
      int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
      std::lock_guard<profiling::Mutex> lock(lookup->mu);
      lookup->rc = rc;
      lookup->result = res;
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return core::Fail(core::Error(std::string("dial tcp: lookup ") + hp.host + ": " + e.what())
                          .WithKinds(core::ErrorKind::kNetwork));
  }
  std::unique_lock<profiling::Mutex> lock(lookup->mu);
  // `done` is tested before the limits, so an answer that is already there is used even if time
  // has just run out.
  while (!lookup->done) {
    if (auto err = limits.Expired()) {
      return core::Fail(core::Errorf("dial tcp: lookup %s: %w", hp.host, *err));
    }
    lookup->cv.wait_for(lock, kSlice);
  }
  if (lookup->rc != 0 || lookup->result == nullptr) {
    return core::Fail(core::Error("dial tcp: lookup " + hp.host + ": no such host")
                          .WithKinds(core::ErrorKind::kNetwork));
  }
  // The list changes owner while the lock is held; clearing `result` keeps ~Lookup from freeing it
  // a second time.
  AddrInfoPtr out(lookup->result, &freeaddrinfo);
  lookup->result = nullptr;
  return out;
}

void SetKeepAlive(int fd, core::Duration period) {
  // A negative period switches probes off, while zero switches them on and returns below with the
  // system's timing.
  int on = period.count() >= 0 ? 1 : 0;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  if (period.count() <= 0) return;
  // The socket options take whole seconds, so 500 ms truncates to 0 and is raised to 1; 32767 is
  // the largest value Linux accepts.
  int secs = static_cast<int>(std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(period).count(), 1, 32767));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
}

// One connect attempt to one address; the socket on success.
core::Result<int> ConnectOne(const addrinfo* ai, const DialLimits& limits,
                             core::Duration keep_alive) {
  // Both flags are set as the socket is created, so a process started by another thread cannot
  // inherit the descriptor, and connect returns at once.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return core::Fail(ConnectError(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  SetKeepAlive(fd, keep_alive);
  // EINPROGRESS is the normal answer of a non-blocking connect: the attempt goes on and is awaited
  // below.
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return core::Fail(ConnectError(err));
  }
  if (auto st = limits.Wait(fd, POLLOUT); !st) {
    ::close(fd);
    return core::Fail(st.error());
  }
  // A writable socket only means that the attempt has ended; SO_ERROR says whether it succeeded.
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    return core::Fail(ConnectError(err));
  }
  return fd;
}

}  // namespace

DialLimits::DialLimits(const core::Context& ctx, core::Duration timeout) : ctx_(ctx) {
  // The end point is fixed once, here. With a timeout of 30 s and a lookup that takes 10 s, the
  // connects have 20 s left.
  if (timeout.count() > 0) {
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  }
}

std::optional<core::Error> DialLimits::Expired() const {
  // The context is asked first, so its error wins when both limits have passed.
  if (auto err = ctx_.Err()) {
    if (core::HasKind(*err, core::ErrorKind::kDeadlineExceeded)) return TimeoutError(true);
    return CanceledError();
  }
  if (deadline_ && Clock::now() >= *deadline_) return TimeoutError(false);
  return std::nullopt;
}

core::Status DialLimits::Wait(int fd, short events) const {
  for (;;) {
    // Runs before the first poll too, so an expired limit fails even on a descriptor that is
    // ready.
    if (auto err = Expired()) return core::Fail(*err);
    auto slice = std::chrono::duration_cast<Clock::duration>(kSlice);
    const auto now = Clock::now();
    if (deadline_) slice = std::min(slice, *deadline_ - now);
    if (auto ctx_deadline = ctx_.Deadline()) slice = std::min(slice, *ctx_deadline - now);
    // Rounded up and at least 1 ms: a remainder of 0.3 ms cut to 0 would make poll return at once
    // and the loop spin. With 120 ms left the sleeps are 50, 50 and 20 ms.
    const int ms = static_cast<int>(std::max<int64_t>(
        1, std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno != EINTR) {
      return core::Fail(core::Error(std::string("poll: ") + std::strerror(errno))
                            .WithKinds(core::ErrorKind::kNetwork));
    }
    // An error or hang-up also counts as ready, and the caller's next socket call reports it. On 0
    // or EINTR the loop goes round again.
    if (rc > 0) return {};
  }
}

core::Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return core::Fail(core::Sprintf("address %s: %s", address, why));
  };
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // For "[::1]:443" `close` is 4, so the host is the 3 characters from index 1, "::1", and the
    // port starts at index 6.
    host = address.substr(1, close - 1);
    if (close + 1 >= address.size() || address[close + 1] != ':') return fail("missing port in address");
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    // An IPv6 address without brackets ends here: "::1:443" splits at the last colon and leaves
    // "::1", which still has colons.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must fill the whole text, so "80x" is refused, as are "0" and "70000". An empty
  // host passes here; DialTCP and ConnectRequest refuse it themselves.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return fail("invalid port");
  }
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

bool IsIPLiteral(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string h(host);
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 || inet_pton(AF_INET6, h.c_str(), &v6) == 1;
}

core::Result<int> DialTCP(std::string_view address, const DialLimits& limits,
                          core::Duration keep_alive) {
  if (auto err = limits.Expired()) return core::Fail(DialError(address, *err));
  auto hp = SplitHostPort(address);
  if (!hp) return core::Fail(core::Errorf("dial tcp: %w", hp.error()).WithKinds(core::ErrorKind::kNetwork));
  if (hp->host.empty()) {
    return core::Fail(core::Error("dial tcp " + std::string(address) + ": missing host")
                          .WithKinds(core::ErrorKind::kNetwork));
  }
  auto addrs = Resolve(*hp, limits);
  // Lookup errors already begin with "dial tcp: lookup", so they are not wrapped by DialError
  // again.
  if (!addrs) return core::Fail(addrs.error());
  std::optional<core::Error> first;
  for (const addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) {
    auto fd = ConnectOne(ai, limits, keep_alive);
    if (fd) return *fd;
    // The first address's error is the one reported, whatever the later ones fail with.
    if (!first) first = fd.error();
    // A limit that ran out ends the dial; a refused address tries the next.
    if (limits.Expired()) break;
  }
  // Resolve fails rather than return an empty list, so the loop has run at least once and `first`
  // is set.
  return core::Fail(DialError(address, *first));
}

bool SetNonBlocking(int fd, bool on) {
  // The current flags are read first so that the others survive the change.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

}  // namespace backend::proxy
