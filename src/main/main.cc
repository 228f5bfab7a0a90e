// The process entry of the Korimo data source: the host starts this
// executable, and it serves the plugin protocol until the host stops it. The
// libraries below never end the process; the exit status comes back here.
//
// Environment read at start (see the README):
//   VT_KORIMO_INSTANCE_IDLE_TIMEOUT   how long a data source's client may go
//       unused before it is dropped, as a duration ("1h", "90s"; "0" keeps
//       clients for the life of the process); default 1h.
//   VT_KORIMO_GRPC_MAX_SEND_MSG_SIZE  the largest reply in bytes; a query
//       whose frames would make a reply larger fails on its own. Default and
//       upper bound: 2147483647, the most gRPC can send.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/datasource/datasource.h"
#include "backend/eventengine.h"
#include "backend/log/log.h"
#include "backend/metrics/defaults.h"
#include "core/env.h"
#include "core/memory.h"
#include "core/time.h"
#include "pluginclient/instance.h"

namespace {
constexpr char kPluginID[] = "vantor-korimo-datasource";
constexpr char kIdleTimeoutVar[] = "VT_KORIMO_INSTANCE_IDLE_TIMEOUT";
constexpr char kMaxSendVar[] = "VT_KORIMO_GRPC_MAX_SEND_MSG_SIZE";

void InvalidSetting(const char* name, const std::string& value, const std::string& why) {
  backend::log::Default()->Warn("invalid setting ignored",
                                {"name", std::string(name), "value", value, "error", why});
}

// The settings of the environment; an invalid value keeps the default.
void ReadEnvironment(backend::datasource::ManageOpts& opts) {
  if (const std::string v = core::GetEnv(kIdleTimeoutVar); !v.empty()) {
    core::Result<core::Duration> d = core::ParseDuration(v);
    if (!d) {
      InvalidSetting(kIdleTimeoutVar, v, d.error().Text());
    } else if (d->count() < 0) {
      InvalidSetting(kIdleTimeoutVar, v, "a duration must not be negative");
    } else {
      opts.instance_idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
      // A positive duration under a millisecond still means "drop idle ones".
      if (d->count() > 0 && opts.instance_idle_timeout.count() == 0) {
        opts.instance_idle_timeout = std::chrono::milliseconds(1);
      }
    }
  }
  if (const std::string v = core::GetEnv(kMaxSendVar); !v.empty()) {
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (errno != 0 || end == v.c_str() || *end != '\0' || n <= 0 || n > INT32_MAX) {
      InvalidSetting(kMaxSendVar, v, "want a number of bytes from 1 to 2147483647");
    } else {
      opts.grpc_settings.MaxSendMsgSize = static_cast<int>(n);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything of gRPC: its event engine starts when first used.
  backend::DeferDefaultEventEngine();
  // Writes to a closed socket or pipe must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  core::KeepLargeBlocksOutOfTheHeap();
  backend::log::Init();
  // The start-up metrics exist before the first collection.
  backend::metrics::DefaultRegistry();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  backend::datasource::ManageOpts opts;
  ReadEnvironment(opts);
  backend::RunOutcome outcome =
      backend::datasource::Manage(kPluginID, pluginclient::NewDataSourceInstance, std::move(opts),
                                  argc > 0 ? argv[0] : kPluginID, args);
  if (outcome.error) backend::log::Default()->Error(outcome.error->Text());
  return outcome.exit_code;
}
