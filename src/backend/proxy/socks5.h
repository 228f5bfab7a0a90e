// The client side of SOCKS version 5 (RFC 1928) with user name and password
// authentication (RFC 1929), run over any byte stream: a plain TCP
// connection to the proxy or a TLS session with it.
//
// The CONNECT request names the target as the caller gave it: a host name
// travels as a name (address type 3) and is resolved by the proxy; only
// address literals travel as addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/proxy/net.h"
#include "backend/proxy/options.h"
#include "core/error.h"

namespace backend::proxy {

// A byte stream to the proxy.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to `n` bytes; 0 at the end of the stream.
  virtual core::Result<size_t> Read(char* buf, size_t n, const DialLimits& limits) = 0;
  virtual core::Status Write(std::string_view data, const DialLimits& limits) = 0;
};

// The text of a SOCKS5 reply code: "succeeded", "general SOCKS server
// failure", "connection not allowed by ruleset", "network unreachable",
// "host unreachable", "connection refused", "TTL expired", "command not
// supported", "address type not supported", or "unknown code: <n>".
std::string ReplyText(uint8_t code);

// The CONNECT request for `target` ("host:port", "[v6]:port"). Fails, before
// anything is sent, for an address without a valid port or with a host name
// longer than 255 bytes.
core::Result<std::string> ConnectRequest(std::string_view target);

// Negotiates over `stream`: offers no authentication and, with `auth`, user
// name and password; authenticates when the proxy asks for it; sends
// `request` (from ConnectRequest) and reads the whole reply, so that the
// stream then carries the target's bytes. Errors: the reply code's text,
// "username/password authentication failed", "no acceptable authentication
// methods", "unexpected protocol version <n>", "EOF" / "unexpected EOF" when
// the proxy hangs up, or a limit's error.
core::Status Socks5Connect(Stream& stream, std::string_view request,
                           const std::optional<AuthOptions>& auth, const DialLimits& limits);

}  // namespace backend::proxy
