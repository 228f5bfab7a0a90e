/*
 * Speaks the client side of a SOCKS5 handshake over a Stream. ConnectRequest encodes the target
 * without touching the network, so a bad address can be refused before dialing. Socks5Connect then
 * offers its methods, lets Authenticate answer if the proxy picks user name and password, sends
 * the request and consumes the reply. Replies go through ReadFull, which takes exactly the bytes
 * asked for and leaves what follows in the stream.
 */
#include "backend/proxy/socks5.h"

#include <arpa/inet.h>

#include <array>

#include "core/format.h"

namespace backend::proxy {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthNone = 0x00;
constexpr uint8_t kAuthUserPass = 0x02;
constexpr uint8_t kAuthNoAcceptable = 0xff;
constexpr uint8_t kUserPassVersion = 1;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;

core::Error NetError(std::string text) {
  return core::Error(std::move(text)).WithKinds(core::ErrorKind::kNetwork);
}

// Reads exactly `n` bytes: "EOF" when the stream ends before the first,
// "unexpected EOF" when it ends in between.
core::Status ReadFull(Stream& s, char* buf, size_t n, const DialLimits& limits) {
  size_t got = 0;
  while (got < n) {
    // A stream may deliver less than asked, so the loop continues behind what has arrived.
    auto r = s.Read(buf + got, n - got, limits);
    if (!r) return core::Fail(r.error());
    if (*r == 0) return core::Fail(NetError(got == 0 ? "EOF" : "unexpected EOF"));
    got += *r;
  }
  return {};
}

core::Status Authenticate(Stream& s, const AuthOptions& auth, const DialLimits& limits) {
  // Each length travels in one byte, hence the limit of 255. An empty password is allowed, an
  // empty user name is not.
  if (auth.Username.empty() || auth.Username.size() > 255 || auth.Password.size() > 255) {
    return core::Fail(core::Error("invalid username/password"));
  }
  std::string msg;
  // The 3 extra bytes are the version and the two lengths: "bob" with "pw" becomes 01 03 "bob" 02
  // "pw", 8 bytes.
  msg.reserve(3 + auth.Username.size() + auth.Password.size());
  msg.push_back(static_cast<char>(kUserPassVersion));
  msg.push_back(static_cast<char>(auth.Username.size()));
  msg += auth.Username;
  msg.push_back(static_cast<char>(auth.Password.size()));
  msg += auth.Password;
  auto sent = s.Write(msg, limits);
  // Overwrites the password in the message before the result is looked at, so a failed write goes
  // through this as well.
  std::fill(msg.begin(), msg.end(), '\0');
  if (!sent) return sent;
  std::array<char, 2> reply{};
  if (auto st = ReadFull(s, reply.data(), reply.size(), limits); !st) return st;
  if (reply[1] != 0) return core::Fail(NetError("username/password authentication failed"));
  return {};
}

}  // namespace

std::string ReplyText(uint8_t code) {
  switch (code) {
    case 0: return "succeeded";
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown code: " + std::to_string(code);
  }
}

core::Result<std::string> ConnectRequest(std::string_view target) {
  auto hp = SplitHostPort(target);
  if (!hp) return core::Fail(hp.error());
  // Version, command and a reserved zero. The target "api:443" gives 05 01 00 03 03 "api" 01 bb.
  std::string req = {static_cast<char>(kVersion), static_cast<char>(kCmdConnect), 0};
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, hp->host.c_str(), &v4) == 1) {
    req.push_back(static_cast<char>(kAtypIPv4));
    // inet_pton has already stored the address in network byte order, so its bytes are copied as
    // they are.
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (inet_pton(AF_INET6, hp->host.c_str(), &v6) == 1) {
    req.push_back(static_cast<char>(kAtypIPv6));
    req.append(reinterpret_cast<const char*>(&v6), 16);
  } else {
    if (hp->host.empty() || hp->host.size() > 255) {
      return core::Fail(core::Sprintf("host name %s: length must be 1 to 255 bytes", core::Quote(hp->host)));
    }
    req.push_back(static_cast<char>(kAtypDomain));
    // The length is a single byte, which is why longer names were refused above.
    req.push_back(static_cast<char>(hp->host.size()));
    req += hp->host;
  }
  // The port goes high byte first: 443 is 0x01bb, sent as 01 bb.
  req.push_back(static_cast<char>(hp->port >> 8));
  req.push_back(static_cast<char>(hp->port & 0xff));
  return req;
}

core::Status Socks5Connect(Stream& s, std::string_view request,
                           const std::optional<AuthOptions>& auth, const DialLimits& limits) {
  std::string hello = {static_cast<char>(kVersion)};
  if (auth) {
    // The count of methods comes before the methods, so the hello is 05 02 00 02 with credentials
    // and 05 01 00 without.
    hello += {2, static_cast<char>(kAuthNone), static_cast<char>(kAuthUserPass)};
  } else {
    hello += {1, static_cast<char>(kAuthNone)};
  }
  if (auto st = s.Write(hello, limits); !st) return st;
  std::array<uint8_t, 2> chosen{};
  if (auto st = ReadFull(s, reinterpret_cast<char*>(chosen.data()), 2, limits); !st) return st;
  if (chosen[0] != kVersion) {
    return core::Fail(NetError("unexpected protocol version " + std::to_string(chosen[0])));
  }
  // Without `auth` this method was not offered; a proxy that picks it anyway falls through to the
  // refusal below.
  if (chosen[1] == kAuthUserPass && auth) {
    if (auto st = Authenticate(s, *auth, limits); !st) return st;
  } else if (chosen[1] != kAuthNone) {
    return core::Fail(NetError(chosen[1] == kAuthNoAcceptable
                                   ? "no acceptable authentication methods"
                                   : "unsupported authentication method " + std::to_string(chosen[1])));
  }

  if (auto st = s.Write(request, limits); !st) return st;
  std::array<uint8_t, 4> head{};
  if (auto st = ReadFull(s, reinterpret_cast<char*>(head.data()), head.size(), limits); !st) return st;
  if (head[0] != kVersion) {
    return core::Fail(NetError("unexpected protocol version " + std::to_string(head[0])));
  }
  // A refusal returns with the rest of the reply unread, so the stream cannot be used further.
  if (head[1] != 0) return core::Fail(NetError(ReplyText(head[1])));
  // The bound address: read and dropped, so that the target's bytes follow.
  size_t rest = 2;
  // `rest` starts with the 2 port bytes and gains the address length; a 9-byte name makes it 11.
  switch (head[3]) {
    case kAtypIPv4: rest += 4; break;
    case kAtypIPv6: rest += 16; break;
    case kAtypDomain: {
      char len = 0;
      if (auto st = ReadFull(s, &len, 1, limits); !st) return st;
      // `char` may be signed: without the cast a length of 200 would be added as -56 and wrap to a
      // huge size.
      rest += static_cast<uint8_t>(len);
      break;
    }
    default:
      return core::Fail(NetError("unknown address type " + std::to_string(head[3])));
  }
  // The longest remainder is a 255-byte name and the port, 257 bytes, so it fits.
  std::array<char, 258> bound{};
  return ReadFull(s, bound.data(), rest, limits);
}

}  // namespace backend::proxy
