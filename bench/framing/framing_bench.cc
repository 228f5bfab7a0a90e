// Framing plus Arrow encoding of a large answer, beside simdjson's parse-only
// time of the same body.
//
// The body: 100,000 objects of 10 members (texts, numbers, booleans, a nested
// object and a time text read through a "timestamp" override), about 20 MB.
// After the benchmarks a summary prints the ratio of framing plus encoding to
// the parse-only time and the process's maximum resident size, measured once
// right after the framing benchmarks (before simdjson's own parser has
// allocated anything) and once at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include <simdjson.h>

#include "common/framing_body.h"
#include "core/json.h"
#include "core/memory.h"
#include "data/arrow.h"
#include "data/frame.h"
#include "framing/framer.h"

namespace {

constexpr size_t kRows = bench::kFramingRows;

const std::string& Body() {
  static const std::string body = bench::MakeFramingBody(framing::kJsonPadding);
  return body;
}

framing::FramerOptions Options() {
  framing::FramerOptions opts;
  framing::ColumnSelector timestamp;
  timestamp.Selector = "timestamp";
  timestamp.Type = "timestamp";
  opts.OverrideColumns = {timestamp};
  return opts;
}

long MaxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double g_frame_encode_ns = 0;
double g_parse_warm_ns = 0;
double g_parse_cold_ns = 0;
long g_rss_after_framing_kib = 0;

double MeanNs(const benchmark::State& state, double total_ns) {
  return state.iterations() ? total_ns / static_cast<double>(state.iterations()) : 0;
}

// Frames `body` and encodes the frames as an Arrow file; false (the
// benchmark skipped with the error) when either fails.
bool FrameAndEncode(benchmark::State& state, const std::string& body, const framing::FramerOptions& opts) {
  auto frames = framing::ToFrames(body, opts);
  if (!frames) {
    state.SkipWithError(frames.error().Text().c_str());
    return false;
  }
  auto encoded = data::MarshalArrow(*frames);
  if (!encoded) {
    state.SkipWithError(encoded.error().Text().c_str());
    return false;
  }
  benchmark::DoNotOptimize(encoded->data());
  return true;
}

void BM_ToFramesAndMarshalArrow(benchmark::State& state) {
  const std::string& body = Body();
  framing::FramerOptions opts = Options();
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!FrameAndEncode(state, body, opts)) return;
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  }
  g_frame_encode_ns = MeanNs(state, total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  // 1 when the body has the spare capacity that lets ToFrames read it without a copy.
  state.counters["in_place"] = body.capacity() - body.size() >= framing::kJsonPadding ? 1 : 0;
  state.counters["maxrss_MB"] = static_cast<double>(MaxRSSKiB()) / 1024.0;
}
BENCHMARK(BM_ToFramesAndMarshalArrow)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ToFramesOnly(benchmark::State& state) {
  const std::string& body = Body();
  framing::FramerOptions opts = Options();
  for (auto _ : state) {
    auto frames = framing::ToFrames(body, opts);
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ToFramesOnly)->Unit(benchmark::kMillisecond)->MinTime(1);

// The check for broken text (bytes that are not UTF-8, lone surrogate
// escapes) that ToFrames runs on every body before reading it; on this clean
// body it replaces nothing.
void BM_BrokenTextCheckOnly(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    auto replaced = core::json::ReplaceInvalidText(body);
    benchmark::DoNotOptimize(replaced);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BrokenTextCheckOnly)->Unit(benchmark::kMillisecond)->MinTime(1);

void BM_MarshalArrowOnly(benchmark::State& state) {
  auto frames = framing::ToFrames(Body(), Options());
  for (auto _ : state) {
    auto encoded = data::MarshalArrow(*frames);
    benchmark::DoNotOptimize(encoded);
  }
  g_rss_after_framing_kib = MaxRSSKiB();
  state.counters["maxrss_MiB"] = static_cast<double>(g_rss_after_framing_kib) / 1024.0;
  state.counters["body_MiB"] = static_cast<double>(Body().size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_MarshalArrowOnly)->Unit(benchmark::kMillisecond)->MinTime(1);

// A "timestamp" override over a column of texts that are not times: words,
// names, numbers of other lengths and near misses of the date layouts. Each
// cell is tried against every layout and becomes null.
constexpr size_t kNonTimeCells = 200'000;

const std::string& NonTimeBody() {
  static const std::string body = [] {
    static const char* const kTexts[] = {"node %zu of eu-west-1", "h%05zu", "n/a", "%zu",
                                         "2024-13-%02zu", "12:%02zu", "v%zu.2.3", "pending %zu"};
    std::string out = "[";
    char buf[64];
    for (size_t i = 0; i < kNonTimeCells; ++i) {
      if (i > 0) out += ',';
      int n = std::snprintf(buf, sizeof(buf), kTexts[i % 8], i % 100);
      out += "{\"t\":\"";
      out.append(buf, static_cast<size_t>(n));
      out += "\"}";
    }
    out += ']';
    out.reserve(out.size() + framing::kJsonPadding);
    return out;
  }();
  return body;
}

void BM_TimestampOverrideNonTimes(benchmark::State& state) {
  framing::FramerOptions opts;
  framing::ColumnSelector t;
  t.Selector = "t";
  t.Type = "timestamp";
  opts.OverrideColumns = {t};
  for (auto _ : state) {
    auto frames = framing::ToFrames(NonTimeBody(), opts);
    if (!frames || frames->empty() || (*frames)[0]->Fields[0].Len() != kNonTimeCells) {
      state.SkipWithError("unexpected frames");
      return;
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNonTimeCells));
  state.counters["cells"] = static_cast<double>(kNonTimeCells);
}
BENCHMARK(BM_TimestampOverrideNonTimes)->Unit(benchmark::kMillisecond)->MinTime(1);

// simdjson's DOM parse, with the parser reused between iterations (its best case).
void BM_SimdjsonParseOnly(benchmark::State& state) {
  const std::string& body = Body();
  simdjson::dom::parser parser;
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    simdjson::dom::element doc;
    auto err = parser.parse(body.data(), body.size(), /*realloc_if_needed=*/false).get(doc);
    if (err) {
      state.SkipWithError(simdjson::error_message(err));
      return;
    }
    benchmark::DoNotOptimize(doc);
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  }
  g_parse_warm_ns = MeanNs(state, total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SimdjsonParseOnly)->Unit(benchmark::kMillisecond)->MinTime(2);

// The same with a new parser each time, as a framing call has.
void BM_SimdjsonParseOnlyNewParser(benchmark::State& state) {
  const std::string& body = Body();
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    auto err = parser.parse(body.data(), body.size(), false).get(doc);
    if (err) {
      state.SkipWithError(simdjson::error_message(err));
      return;
    }
    benchmark::DoNotOptimize(doc);
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  }
  g_parse_cold_ns = MeanNs(state, total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SimdjsonParseOnlyNewParser)->Unit(benchmark::kMillisecond)->MinTime(2);

// A small answer, as most queries get: the 1 KB list of the QueryData
// benchmark (8 objects of 5 members), framed and encoded. Its time is mostly
// what every call pays whatever its size. Runs last, after the resident size
// has been read.
void BM_SmallAnswer(benchmark::State& state) {
  std::string body = "[";
  for (int i = 0; body.size() < 1024; ++i) {
    if (i > 0) body += ',';
    body += "{\"id\":\"org-" + std::to_string(i) + "\",\"name\":\"Organisation number " + std::to_string(i) +
            "\",\"slug\":\"org-" + std::to_string(i) + "\",\"plan\":\"pro\",\"created_at\":\"2024-01-08T17:02:11Z\"}";
  }
  body += "]";
  framing::FramerOptions opts;
  for (auto _ : state) {
    if (!FrameAndEncode(state, body, opts)) return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SmallAnswer)->Unit(benchmark::kMicrosecond)->MinTime(1);

}  // namespace

int main(int argc, char** argv) {
  // The allocator policy the plugin runs with.
  core::KeepLargeBlocksOutOfTheHeap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double body_mb = static_cast<double>(Body().size()) / (1024.0 * 1024.0);
  std::printf("\nbody: %.1f MiB, %zu rows\n", body_mb, kRows);
  if (g_frame_encode_ns > 0 && g_parse_warm_ns > 0) {
    std::printf("ToFrames + MarshalArrow: %.1f ms; simdjson parse: %.1f ms (reused parser), %.1f ms (new parser)\n",
                g_frame_encode_ns / 1e6, g_parse_warm_ns / 1e6, g_parse_cold_ns / 1e6);
    std::printf("ratio to parse-only: %.2fx (reused parser), %.2fx (new parser); target 2x (reused)\n",
                g_frame_encode_ns / g_parse_warm_ns, g_parse_cold_ns > 0 ? g_frame_encode_ns / g_parse_cold_ns : 0.0);
  }
  if (g_rss_after_framing_kib > 0) {
    std::printf("max resident after framing and encoding: %.1f MiB = %.2fx the body; target 3x\n",
                static_cast<double>(g_rss_after_framing_kib) / 1024.0,
                static_cast<double>(g_rss_after_framing_kib) / 1024.0 / body_mb);
  }
  std::printf("max resident at the end (simdjson DOM included): %.1f MiB\n", static_cast<double>(MaxRSSKiB()) / 1024.0);
  return 0;
}
