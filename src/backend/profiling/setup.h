// Switching profiling on at start-up from the environment the host gives the
// plugin:
//
//   VT_PLUGINS_PROFILER            deprecated: on when it equals the plugin ID
//   VT_PLUGIN_PROFILING_ENABLED    on when exactly "true" (only without the above)
//   VT_PLUGINS_PROFILER_PORT       deprecated port, wins when set
//   VT_PLUGIN_PROFILING_PORT       port of the profiling server (default "6060";
//                                  empty: the system picks one, which is logged)
//   VT_PLUGIN_PROFILING_BLOCK_RATE blocking rate in nanoseconds (default 0: off)
//   VT_PLUGIN_PROFILING_MUTEX_RATE contention fraction (default 0: off;
//                                  negative: left as it is)
//
// With profiling on, heap sampling starts and the endpoints of endpoints.h are
// served on all interfaces from a background thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/log/log.h"

namespace backend::profiling {

struct ProfilerConfig {
  bool enabled = false;
  std::string port;
  int64_t block_rate = 0;
  int64_t mutex_rate = 0;
};

// Reads a variable: its value, or nullopt when it is not set at all.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> ProcessEnv(const char* name);

// Reads the settings above, logging the deprecation warnings and the rates
// that do not parse (which count as 0) to `logger`. Fields other than
// `enabled` are left at their defaults when profiling is off.
ProfilerConfig ReadProfilerConfig(std::string_view plugin_id, const EnvLookup& env,
                                  const log::Logger& logger);

// Applies the blocking rate, and the contention fraction when it is 0 or more.
void ApplyProfilerRates(const ProfilerConfig& config);

// Reads the environment and, when profiling is on, logs "Profiling enabled",
// applies the rates, starts heap sampling and starts the profiling server on
// a background thread that runs until the process ends. A server that cannot
// listen is logged ("Error Running profiler") and the process goes on without
// it. Never fails. Called once, at start-up, before tracing is set up.
void SetupProfiler(std::string_view plugin_id);

}  // namespace backend::profiling
