// What ends plugin mode besides Shutdown of the controller: the signals a
// process is asked to stop with, and the end of the host that started it.
//
// Both watchers run on a thread of their own for the rest of the process and
// report through a callback, which must be safe to call from that thread at
// any time (also after serving has ended) and must not block. Internal to
// serving.
#pragma once

#include <sys/types.h>

#include <functional>

#include "backend/log/log.h"
#include "core/error.h"

namespace backend::internal {

// Installs handlers for SIGINT, SIGTERM, SIGHUP and SIGQUIT that only write
// the signal number into a pipe (async-signal-safe, for whichever thread the
// signal lands on); a watcher thread reads the pipe. SIGINT is logged at
// trace as "plugin received interrupt signal, ignoring" with "count" and
// changes nothing; each of the others is logged at debug and calls
// `on_stop(signal)`. REQUIRES: called at most once per process.
core::Status WatchStopSignals(log::LoggerPtr logger, std::function<void(int signal)> on_stop);

// Calls `on_gone()` once when the process `parent` has ended, which the
// plugin sees as its parent changing (it is handed to init or a subreaper).
// Waits on a process descriptor of the parent where the kernel offers one,
// else looks at the parent twice a second. Returns at once; a `parent` that
// is already gone is reported from the watcher thread.
void WatchParent(pid_t parent, std::function<void()> on_gone);

}  // namespace backend::internal
