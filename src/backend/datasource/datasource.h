// The data-source entry: what the process entry hands its plugin ID and
// instance factory to. It reads the command line, builds the instance
// manager around the factory and serves the plugin protocol with the
// automatic manager as every handler, until the host stops the plugin. It
// never ends the process itself: the process entry returns the exit status
// of the outcome (RunOutcome, serve.h) after logging its error, if any.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/handlers.h"
#include "backend/instance.h"
#include "backend/serve.h"
#include "core/error.h"

namespace backend {

// The serving frame: standalone server mode when `standalone` is set and its
// settings can be made; else the dummy locator when a standalone server of
// this plugin is running; else plugin mode (Serve). Shuts an installed
// tracer provider down before returning. The outcome is that of the mode
// (a standalone serving error has status 1). Called once, from the main
// thread.
RunOutcome Manage(std::string_view plugin_id, const ServeOpts& opts, bool standalone);

}  // namespace backend

namespace backend::datasource {

struct ManageOpts {
  GRPCSettings grpc_settings;
  // How long an instance may go unused before it is dropped (and rebuilt by
  // its data source's next call); zero or less keeps instances for the life
  // of the process.
  std::chrono::milliseconds instance_idle_timeout{std::chrono::hours(1)};
  // Extra attributes of the trace resource.
  std::vector<std::pair<std::string, std::string>> custom_attributes;
  std::shared_ptr<AdmissionHandler> admission_handler;
};

// Parses `args` (the arguments after the program name) and serves. Where the
// command line ends the run at once, the outcome says so with nothing left to
// report: status 2 for a bad flag, 0 for -h, and after the information mode
// (-buildinfo, -version) 0 on success or 1 on failure (written with the
// plain process logger). Otherwise it returns when serving has ended, with
// the outcome of the serving frame's Manage.
// REQUIRES: `factory` is not empty ("fn cannot be nil"). Called once, from
// the main thread.
RunOutcome Manage(std::string_view plugin_id, InstanceFactoryFunc factory, ManageOpts opts,
                  std::string_view program, std::span<const std::string> args);

}  // namespace backend::datasource
