// Socket primitives of the proxy dialer that follow one dial's limits: the
// caller's context (cancellation and deadline) and the proxy's own time limit
// for the whole dial. Every wait polls in short slices, so a cancelled call
// stops a dial within about 50 ms.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"

namespace backend::proxy {

// The limits of one dial. Holds a reference to the context: it must outlive
// the object. Not for concurrent use.
class DialLimits {
 public:
  // `timeout` <= 0: no limit of our own (the context's deadline still holds).
  DialLimits(const core::Context& ctx, core::Duration timeout);

  // The error for a context that is done or a limit that has passed, now:
  // "operation was canceled" (kCanceled, wrapping core::ErrCanceled()) or
  // "i/o timeout" (kTimeout; with kDeadlineExceeded, wrapping
  // core::ErrDeadlineExceeded(), when the context's deadline passed).
  std::optional<core::Error> Expired() const;

  // Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or has an error
  // or hang-up pending. Fails with Expired()'s error when that comes first.
  core::Status Wait(int fd, short events) const;

 private:
  const core::Context& ctx_;
  std::optional<core::Context::Clock::time_point> deadline_;  // our own
};

// "host" and "port" of "host:port" or "[v6]:port". Fails with "address <a>:
// missing port in address" and the like; the port must be 1 to 65535.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
core::Result<HostPort> SplitHostPort(std::string_view address);

// True when `host` is an IPv4 or IPv6 address literal (no brackets).
bool IsIPLiteral(std::string_view host);

// Opens a TCP connection to `address` ("host:port"; a name is looked up with
// the system resolver) within `limits`, trying each address of the name in
// turn. The socket is non-blocking, close-on-exec, without Nagle's delay;
// `keep_alive` > 0 sets the keep-alive period, 0 keeps the system's period,
// < 0 turns keep-alive probes off. The caller owns the returned descriptor.
// Errors read "dial tcp <address>: connect: connection refused" (kNetwork,
// kConnectionRefused), "dial tcp <address>: i/o timeout", "dial tcp: lookup
// <host>: no such host", and so on.
core::Result<int> DialTCP(std::string_view address, const DialLimits& limits,
                          core::Duration keep_alive);

// Sets or clears O_NONBLOCK; false on failure.
bool SetNonBlocking(int fd, bool on);

}  // namespace backend::proxy
