// The pieces of the plugin handshake that the host sees: protocol-version
// negotiation, the socket file, the generated server certificate of mutual
// TLS and the handshake line. `Serve` (serve.h) puts them together; they are
// separate so that each can be tested on its own. All functions are safe to
// call from any thread; none keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace backend::handshake {

inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kAppProtocolVersion = 2;
inline constexpr char kMagicCookieKey[] = "vantor_plugin_type";
inline constexpr char kMagicCookieValue[] = "datasource";

// Picks the application protocol version from the host's comma-separated
// list: the highest of `supported` that the host names, else the lowest of
// `supported`. Entries that are not integers are reported on `diag` as the
// line `server sent invalid plugin version "<entry>"` and skipped; the line
// feed keeps the log record written next on a line of its own.
int NegotiateVersion(std::string_view host_versions, const std::vector<int>& supported,
                     std::ostream& diag);

// A fresh, unused socket path "<dir>/plugin<random>" (dir empty: the system
// temporary directory). Fails when the path would not fit a Unix socket
// address. The file is created to reserve the name and removed again.
core::Result<std::string> NewSocketPath(std::string_view dir);

// The group ID named by PLUGIN_UNIX_SOCKET_GROUP: a number is taken as it is,
// anything else is looked up as a group name.
core::Result<uint32_t> LookupSocketGroup(std::string_view group);

// Gives `gid` read/write access to the socket: group owner and mode 0660.
core::Status ShareSocketWithGroup(const std::string& path, uint32_t gid);

// The self-signed ECDSA P-256 certificate of the plugin's side of mutual TLS,
// for "localhost", valid from 30 seconds ago for 30 years, usable for server
// and client authentication, marked as a CA.
struct ServerCertificate {
  std::string cert_pem;
  std::string key_pem;  // secret: never log it
  std::string cert_der;
};
core::Result<ServerCertificate> GenerateServerCertificate();

// Re-encodes every certificate of a PEM text that parses; the others are
// skipped. Empty when none parses.
std::string ParsedCertificates(std::string_view pem);

// Standard Base64 without padding.
std::string Base64RawStd(std::string_view bytes);

// "1|2|unix|<address>|grpc|<cert>" plus "|true" when multiplexing is offered,
// and a line feed.
std::string HandshakeLine(int app_version, std::string_view network, std::string_view address,
                          std::string_view cert_base64, bool multiplex);

// True for "1", "t", "T", "TRUE", "true", "True".
bool ParseBoolTrue(std::string_view v);

}  // namespace backend::handshake
