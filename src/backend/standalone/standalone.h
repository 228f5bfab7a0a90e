// The standalone debug modes. A developer runs the plugin by hand with
// `-standalone` (under a debugger, say): it serves gRPC on a TCP port and
// records the address and its process ID next to the plugin. A copy that the
// host starts later finds those files and, instead of serving, points the host
// at the running standalone server with a handshake line of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "backend/log/log.h"
#include "backend/serve.h"
#include "core/error.h"

namespace backend::standalone {

inline constexpr const char* kAddressFile = "standalone.txt";
inline constexpr const char* kPidFile = "pid.txt";

// "VT_PLUGIN_GRPC_ADDRESS_" + the plugin ID upper-cased with "-" as "_".
std::string AddressVariable(std::string_view plugin_id);

struct ServerSettings {
  std::string address;  // ":50051"
  std::string dir;      // where the address and PID files go
  bool enabled = false;
};
// Only meaningful with the -standalone flag: where to listen and where the
// plugin's files live. Failures are written as "Error: %s" by the plain
// process logger and leave the mode disabled.
ServerSettings ServerCheck(std::string_view plugin_id);

struct ClientSettings {
  std::string address;
  pid_t pid = 0;
  bool enabled = false;
};
// The reason the client check gives on every ordinary start: no standalone
// server has recorded an address.
inline constexpr const char* kAddressEmpty = "address is empty";

// Whether a standalone server of this plugin is running (address known and
// its recorded process alive). A failure leaves the mode disabled and is
// logged through `logger` as "Standalone client mode not enabled" with
// "reason": at debug for the ordinary kAddressEmpty, at warn for any other
// (a stale or unreadable address or PID file), so that the plugin's standard
// error holds nothing but log records.
ClientSettings ClientCheck(std::string_view plugin_id, const log::LoggerPtr& logger);

// The same checks, returning the failure instead of logging it.
core::Result<ServerSettings> FindServerSettings(std::string_view plugin_id);
core::Result<ClientSettings> FindClientSettings(std::string_view plugin_id, std::string_view exe_dir);

// Serves the plugin protocol on TCP at `address` with the address and PID
// files written to `dir`, until SIGINT, SIGTERM, SIGHUP or SIGQUIT; removes the files on the
// way out. Addresses of the form ":port" listen on the loopback interface.
core::Status GracefulStandaloneServe(const ServeOpts& opts, const std::string& address, const std::string& dir);

// Writes the handshake line that points the host at `address`, then a status
// line every 10 seconds. Never returns.
[[noreturn]] void RunDummyLocator(const std::string& address);

// Kills the other processes of this user that run the executable named in
// `dir`/plugin.json: the same file (by device and inode, so also through a
// hard link), never a program of the same name elsewhere, never this process.
void CleanupProcesses(const std::string& dir);

// The plain process logger: "2024/05/06 07:08:09 <text>\n" on standard error.
void PlainLog(std::string_view text);

}  // namespace backend::standalone
