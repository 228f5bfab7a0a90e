/*
 * Answers the HTTP requests under /debug/pprof/. Serve picks a handler by the exact name after the
 * prefix; the profile handlers collect records, turn them into ProfileData, encode that and send
 * it through Attachment, while the index, cmdline and symbol handlers reply with text. The delta
 * endpoints keep state between requests in the object's three profilers, so an answer depends on
 * the requests before it. A CPU profile holds its calling thread until sampling ends.
 */
#include "backend/profiling/endpoints.h"

#include <malloc.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "backend/profiling/cpu.h"
#include "backend/profiling/symbols.h"
#include "backend/profiling/runtime/ticks.h"

namespace backend::profiling {
namespace {

constexpr std::string_view kPrefix = "/debug/pprof/";

// The filename goes between quotes unescaped, so callers must pass names without quotes; Named
// does so by matching the name against fixed ones first.
HttpResponse Attachment(std::string body, std::string filename) {
  HttpResponse r;
  r.headers = {{"X-Content-Type-Options", "nosniff"},
               {"Content-Type", "application/octet-stream"},
               {"Content-Disposition", "attachment; filename=\"" + filename + "\""}};
  r.body = std::move(body);
  return r;
}

// An error the pprof tool shows to its user as the server's message.
HttpResponse ProfileError(int status, std::string text) {
  HttpResponse r = TextResponse(status, std::move(text) + "\n");
  r.headers.emplace_back("X-Go-Pprof", "1");
  return r;
}

// The whole text must be a number above zero: "1" passes, while "", "0", "-3", "+1" and "1x" fail.
bool PositiveInteger(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() && v > 0;
}

// Asks the C library's allocator to give unused memory back to the system:
// the nearest thing to a collection this process has.
void ReclaimMemory(const HttpRequest& req) {
  if (PositiveInteger(req.FormValue("gc"))) malloc_trim(0);
}

std::vector<ContentionRecord> Snapshot(ContentionProfile which) {
  return ContentionRecords(which);
}

}  // namespace

// Bad input does not fail the request but gives the default: "", "abc", "-1" and "000" all do.
// "+5" and "005" give 5.
int64_t CpuProfileSeconds(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return kDefaultCpuProfileSeconds;
  }
  const size_t digits = text.find_first_not_of('0');
  if (digits == std::string_view::npos) return kDefaultCpuProfileSeconds;  // zero
  text.remove_prefix(digits);
  // Seven or more digits mean at least 1,000,000, so the maximum is returned unparsed; six digits
  // or fewer cannot overflow v.
  if (text.size() > 6) return kMaxCpuProfileSeconds;
  int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return std::min(v, kMaxCpuProfileSeconds);
}

HttpResponse ProfilingEndpoints::Serve(const HttpRequest& req) {
  const std::string& path = req.path;
  if (path == "/debug/pprof") {
    // The links of the index are relative, so they resolve under the prefix only when the address
    // ends in a slash.
    HttpResponse r = TextResponse(301, "");
    r.headers.emplace_back("Location", std::string(kPrefix));
    return r;
  }
  if (!path.starts_with(kPrefix)) return TextResponse(404, "404 page not found\n");
  const std::string_view name = std::string_view(path).substr(kPrefix.size());
  if (name.empty()) return Index();
  if (name == "cmdline") return Cmdline();
  if (name == "profile") return CpuProfileResponse(req);
  if (name == "symbol") return Symbol(req);
  if (name == "trace") {
    return ProfileError(501, "execution traces are not supported: this process has no runtime tracer");
  }
  if (name == "delta_heap") return DeltaHeap(req);
  if (name == "delta_block") return DeltaContention(ContentionProfile::kBlock);
  if (name == "delta_mutex") return DeltaContention(ContentionProfile::kMutex);
  return Named(name, req);
}

// The counts are numbers of records in fresh snapshots, not of events; heap and allocs show the
// same one because they come from the same records.
HttpResponse ProfilingEndpoints::Index() {
  const size_t heap = HeapRecords().size();
  const size_t block = ContentionRecords(ContentionProfile::kBlock).size();
  const size_t mutex = ContentionRecords(ContentionProfile::kMutex).size();
  std::string body =
      "<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<table>\n<thead><td>Count</td><td>Profile</td></thead>\n";
  auto row = [&](std::string count, std::string_view href, std::string_view label) {
    body += "<tr><td>" + count + "</td><td><a href=\"" + std::string(href) + "\">" +
            std::string(label) + "</a></td></tr>\n";
  };
  row(std::to_string(heap), "allocs", "allocs");
  row(std::to_string(block), "block", "block");
  row("", "cmdline", "cmdline");
  row(std::to_string(heap), "heap", "heap");
  row(std::to_string(mutex), "mutex", "mutex");
  row("", "profile?seconds=30", "profile");
  row("", "delta_heap", "delta_heap");
  row("", "delta_block", "delta_block");
  row("", "delta_mutex", "delta_mutex");
  body +=
      "</table>\n<br>\n<p>Profile descriptions:</p>\n<ul>\n"
      "<li>allocs: sampled allocations since the profiler started, with the objects still "
      "live; shown by allocated space.</li>\n"
      "<li>block: time threads waited on the process's own locks and condition variables "
      "(when a blocking rate is set).</li>\n"
      "<li>cmdline: the command line of this process.</li>\n"
      "<li>heap: the same sampled allocations, shown by live space.</li>\n"
      "<li>mutex: waits for the process's own locks held by another thread (when a "
      "contention rate is set).</li>\n"
      "<li>profile: a CPU profile of all threads over the seconds given (30 by default, at "
      "most " + std::to_string(kMaxCpuProfileSeconds) + ").</li>\n"
      "<li>symbol: symbol names for program addresses (POST or query: hex addresses "
      "joined by +).</li>\n"
      "<li>trace: not supported; this process has no execution tracer.</li>\n"
      "<li>delta_heap, delta_block, delta_mutex: what changed since the previous request "
      "to the same endpoint.</li>\n</ul>\n</body>\n</html>\n";
  HttpResponse r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(body);
  return r;
}

HttpResponse ProfilingEndpoints::Cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string args = text.str();
  // The system ends each argument with a NUL byte. Only the final one is removed; the others stay
  // as separators. If the file cannot be opened, the reply is an empty 200.
  if (!args.empty() && args.back() == '\0') args.pop_back();
  return TextResponse(200, std::move(args));
}

// Blocks for the seconds asked, or until req.gone returns true; a profile cut short is still
// encoded and returned. A second request during that time gets the 500 below.
HttpResponse ProfilingEndpoints::CpuProfileResponse(const HttpRequest& req) {
  const int64_t seconds = CpuProfileSeconds(req.FormValue("seconds"));
  auto profile = ProfileCpu(std::chrono::seconds(seconds), req.gone);
  if (!profile) {
    return ProfileError(500, "Could not enable CPU profiling: " + profile.error().Text());
  }
  ProfileData p;
  p.sample_types = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  p.period_type = {"cpu", "nanoseconds"};
  p.period = kCpuSamplePeriodNanos;
  p.time_nanos = profile->start_unix_nanos;
  p.duration_nanos = profile->duration_nanos;
  if (profile->dropped > 0) {
    p.comments.push_back(std::to_string(profile->dropped) +
                         " samples lost: the sample buffer was full");
  }
  for (CpuSample& s : profile->samples) {
    ProfileSample out;
    out.stack = std::move(s.stack);
    // A count of 3 gives 3 samples and 30,000,000 ns of CPU time.
    out.values = {s.count, s.count * kCpuSamplePeriodNanos};
    if (!s.span_name.empty()) out.labels.push_back(ProfileLabel{"span_name", s.span_name});
    if (!s.span_id.empty()) out.labels.push_back(ProfileLabel{"span_id", s.span_id});
    p.samples.push_back(std::move(out));
  }
  return Attachment(EncodeProfile(p), "profile");
}

// Words that do not parse, are zero or have no symbol are skipped without a mark, so each line
// repeats its address for the caller to match. In "0x401000+0+zz" only the first word can produce
// a line: the second is zero and the third is not a number.
HttpResponse ProfilingEndpoints::Symbol(const HttpRequest& req) {
  // A fixed 1 that tells the pprof tool symbols can be looked up; it does not count the lines that
  // follow.
  std::string out = "num_symbols: 1\n";
  // The raw query is used because form decoding would turn the + separators into spaces.
  std::string_view words = req.method == "POST" ? std::string_view(req.body)
                                                : std::string_view(req.raw_query);
  while (!words.empty()) {
    size_t plus = words.find('+');
    std::string_view word = words.substr(0, plus);
    // Without the npos case, plus + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    words.remove_prefix(plus == std::string_view::npos ? words.size() : plus + 1);
    int base = 10;
    if (word.starts_with("0x") || word.starts_with("0X")) {
      word.remove_prefix(2);
      base = 16;
    }
    uint64_t pc = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), pc, base);
    if (ec != std::errc() || end != word.data() + word.size() || pc == 0) continue;
    const char* symbol = SymbolNameAt(static_cast<uintptr_t>(pc));
    if (symbol == nullptr) continue;
    char addr[32];
    std::snprintf(addr, sizeof addr, "%#llx ", static_cast<unsigned long long>(pc));
    out += addr;
    out += symbol;
    out += '\n';
  }
  return TextResponse(200, std::move(out));
}

HttpResponse ProfilingEndpoints::Named(std::string_view name, const HttpRequest& req) {
  if (name == "heap" || name == "allocs") {
    ReclaimMemory(req);
    // Both names read the same records and differ only in the type a reader shows first.
    ProfileData p = HeapProfile(HeapRecords(), HeapSampleRate(),
                                name == "allocs" ? "alloc_space" : "");
    return Attachment(EncodeProfile(p), std::string(name));
  }
  if (name == "block" || name == "mutex") {
    ProfileData p = ContentionProfileData(
        ContentionRecords(name == "block" ? ContentionProfile::kBlock : ContentionProfile::kMutex),
        TicksPerSecond());
    return Attachment(EncodeProfile(p), std::string(name));
  }
  return TextResponse(404, "Unknown profile\n");
}

HttpResponse ProfilingEndpoints::DeltaHeap(const HttpRequest& req) {
  ReclaimMemory(req);
  // HeapRecords is passed as a function, not called here, so that the snapshot is taken under the
  // profiler's lock. All clients of the endpoint share one baseline: with two collectors polling,
  // allocations reported to one are missing from the other's answer.
  ProfileData p = delta_heap_.Next(HeapRecords, HeapSampleRate());
  return Attachment(EncodeProfile(p), "heap.pprof.gz");
}

HttpResponse ProfilingEndpoints::DeltaContention(ContentionProfile which) {
  const bool block = which == ContentionProfile::kBlock;
  // Blocking and mutex waits have separate baselines, so polling one does not shorten the interval
  // of the other.
  DeltaContentionProfiler& profiler = block ? delta_block_ : delta_mutex_;
  ProfileData p = profiler.Next([which] { return Snapshot(which); }, TicksPerSecond());
  return Attachment(EncodeProfile(p), block ? "block.pprof.gz" : "mutex.pprof.gz");
}

}  // namespace backend::profiling
