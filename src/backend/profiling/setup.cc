/*
 * Turns environment variables into a profiler configuration and, if it is enabled, acts on it.
 * Settings are read through a lookup function passed in, so the parsing does not depend on the
 * real environment, and a rate that does not parse is logged without stopping start-up. The
 * calling thread applies the rates and switches heap sampling on, then starts a detached thread
 * that sets its signal mask, listens and serves.
 */
#include "backend/profiling/setup.h"

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <thread>

#include "backend/profiling/runtime/contention.h"
#include "backend/profiling/endpoints.h"
#include "backend/profiling/heap.h"
#include "backend/profiling/http_server.h"
#include "core/env.h"
#include "core/format.h"

namespace backend::profiling {
namespace {

constexpr char kDeprecatedSwitch[] = "VT_PLUGINS_PROFILER";
constexpr char kSwitch[] = "VT_PLUGIN_PROFILING_ENABLED";
constexpr char kDeprecatedPort[] = "VT_PLUGINS_PROFILER_PORT";
constexpr char kPort[] = "VT_PLUGIN_PROFILING_PORT";
constexpr char kBlockRate[] = "VT_PLUGIN_PROFILING_BLOCK_RATE";
constexpr char kMutexRate[] = "VT_PLUGIN_PROFILING_MUTEX_RATE";
constexpr char kDefaultPort[] = "6060";

// A decimal integer with an optional sign, as a 64-bit value.
core::Result<int64_t> ParseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone sign leaves `digits` empty and fails here; a second sign, a space or a hex prefix fails
  // as a non-digit.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return core::Fail(core::Errorf("parsing %q: invalid syntax", text));
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign and
  // rejected without it.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || magnitude > limit) {
    return core::Fail(core::Errorf("parsing %q: value out of range", text));
  }
  // Negating while still unsigned avoids signed overflow: a magnitude of 2^63 wraps to itself,
  // which converts to the smallest int64_t.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// An unset or empty variable gives 0 silently, while a malformed one is logged first. Negative
// values pass through unchanged for the caller to interpret.
int64_t ReadRate(const EnvLookup& env, const char* name, const log::Logger& logger) {
  std::optional<std::string> text = env(name);
  if (!text || text->empty()) return 0;
  core::Result<int64_t> v = ParseInteger(*text);
  if (!v) {
    logger.Error("Failed to parse environment variable as integer",
                 {"envVar", name, "error", v.error()});
    return 0;
  }
  return *v;
}

// The profiling threads leave asynchronous signals to the rest of the
// process (the serving frame watches SIGINT on a thread of its own, for
// example); they take only SIGPROF, for the CPU profiler, and the signals of
// their own faults. The server's connection threads inherit this.
void BlockSignalsButProfiling() {
  sigset_t set;
  sigfillset(&set);
  for (int sig : {SIGPROF, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void RunServer(std::string port, log::LoggerPtr logger) {
  // The mask must be set before the server can create threads, since a new thread copies the mask
  // of its creator.
  BlockSignalsButProfiling();
  HeapSamplingExemption exempt;
  // The handler below shares ownership of the endpoints, so they last as long as any copy of it.
  auto endpoints = std::make_shared<ProfilingEndpoints>();
  auto server = HttpServer::Listen(
      port, [endpoints](const HttpRequest& req) { return endpoints->Serve(req); });
  if (!server) {
    logger->Error("Error Running profiler", {"error", server.error()});
    return;
  }
  // With such a port the number in use is known only after Listen has succeeded, so it is asked of
  // the server.
  if (port.empty() || port.find_first_not_of('0') == std::string::npos) {
    logger->Info("Profiling server listening", {"port", std::to_string((*server)->port())});
  }
  // Serves until the process ends; the server is never destroyed.
  (*server).release()->Serve();
}

}  // namespace

std::optional<std::string> ProcessEnv(const char* name) { return core::LookupEnv(name); }

ProfilerConfig ReadProfilerConfig(std::string_view plugin_id, const EnvLookup& env,
                                  const log::Logger& logger) {
  ProfilerConfig c;
  // Once the deprecated switch is set, the newer one is not consulted: if it names another plugin,
  // profiling stays off even with VT_PLUGIN_PROFILING_ENABLED=true.
  if (std::optional<std::string> legacy = env(kDeprecatedSwitch)) {
    c.enabled = *legacy == plugin_id;
    if (c.enabled) {
      logger.Warn(
          "Use of VT_PLUGINS_PROFILER environment variable is deprecated and won't be supported "
          "in the future. Please use VT_PLUGIN_PROFILING_ENABLED instead.");
    }
  } else {
    // The comparison is exact, so "1" and "TRUE" leave profiling off, as does an unset variable.
    c.enabled = env(kSwitch) == std::optional<std::string>("true");
  }
  if (!c.enabled) return c;

  if (std::optional<std::string> legacy = env(kDeprecatedPort)) {
    c.port = *legacy;
    logger.Warn(
        "Use of VT_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be "
        "supported in the future. Please use VT_PLUGIN_PROFILING_PORT instead.");
  } else if (std::optional<std::string> port = env(kPort)) {
    c.port = *port;
  } else {
    c.port = kDefaultPort;
  }
  c.block_rate = ReadRate(env, kBlockRate, logger);
  c.mutex_rate = ReadRate(env, kMutexRate, logger);
  return c;
}

void ApplyProfilerRates(const ProfilerConfig& config) {
  // The block rate is passed on whatever its sign; only the mutex fraction gives negative values
  // the meaning "do not touch".
  SetBlockProfileRate(config.block_rate);
  if (config.mutex_rate >= 0) SetMutexProfileFraction(config.mutex_rate);
}

void SetupProfiler(std::string_view plugin_id) {
  const log::LoggerPtr& logger = log::Default();
  ProfilerConfig config = ReadProfilerConfig(plugin_id, ProcessEnv, *logger);
  if (!config.enabled) return;
  logger->Info("Profiling enabled", {"port", config.port, "blockProfileRate", config.block_rate,
                                     "mutexProfileRate", config.mutex_rate});
  ApplyProfilerRates(config);
  EnableHeapSampling();
  // std::thread copies the port and the logger pointer, so the detached thread does not refer to
  // `config`, which is gone once this function returns.
  std::thread(RunServer, config.port, logger).detach();
}

}  // namespace backend::profiling
