// The profiling endpoints under "/debug/pprof/", as one HTTP handler:
//
//   /debug/pprof/              index of the named profiles (HTML)
//   /debug/pprof/<name>        allocs, heap, block or mutex: the whole profile since start
//   /debug/pprof/cmdline       the command line, arguments separated by NUL bytes
//   /debug/pprof/profile       a CPU profile over ?seconds= (default 30, at most
//                              kMaxCpuProfileSeconds); one at a time
//   /debug/pprof/symbol        names of the symbols at program addresses
//   /debug/pprof/trace         501: this process has no execution tracer
//   /debug/pprof/delta_heap    heap allocations since the previous request, live objects
//   /debug/pprof/delta_block   blocking since the previous request
//   /debug/pprof/delta_mutex   lock contention since the previous request
//
// Profiles are gzip-compressed pprof protobuf with the process's mappings.
// Each delta endpoint keeps its own reported-last-time state for the life of
// the handler. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <string_view>

#include "backend/profiling/delta.h"
#include "backend/profiling/http_server.h"

namespace backend::profiling {

// CPU profiles are capped at this length, whatever "seconds" asks for.
inline constexpr int64_t kMaxCpuProfileSeconds = 300;
inline constexpr int64_t kDefaultCpuProfileSeconds = 30;

// The length of a CPU profile for a "seconds" value: the default for a value
// that is not a positive decimal integer, at most kMaxCpuProfileSeconds.
int64_t CpuProfileSeconds(std::string_view text);

class ProfilingEndpoints {
 public:
  HttpResponse Serve(const HttpRequest& req);

 private:
  HttpResponse Index();
  HttpResponse Cmdline();
  HttpResponse CpuProfileResponse(const HttpRequest& req);
  HttpResponse Symbol(const HttpRequest& req);
  HttpResponse Named(std::string_view name, const HttpRequest& req);
  HttpResponse DeltaHeap(const HttpRequest& req);
  HttpResponse DeltaContention(ContentionProfile which);

  DeltaHeapProfiler delta_heap_;
  DeltaContentionProfiler delta_block_;
  DeltaContentionProfiler delta_mutex_;
};

}  // namespace backend::profiling
