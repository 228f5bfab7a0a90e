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

#include "core/json.h"
#include "data/arrow.h"
#include "data/frame.h"
#include "framing/framer.h"

namespace {

constexpr size_t kRows = 100'000;

std::string MakeBody() {
  static const char* const kRegions[] = {"eu-west-1", "us-east-2", "ap-south-1"};
  std::string body;
  body.reserve(kRows * 240 + framing::kJsonPadding);  // the body, its padding, no regrowth
  body += '[';
  uint64_t x = 88172645463325252ull;  // xorshift: the same body every run
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  char buf[512];
  for (size_t i = 0; i < kRows; ++i) {
    uint64_t r = next();
    int n = std::snprintf(
        buf, sizeof(buf),
        "%s{\"id\":%zu,\"name\":\"h%05zu\",\"region\":\"%s\",\"value\":%.3f,\"count\":%llu,"
        "\"active\":%s,\"ok\":%s,\"timestamp\":\"2024-03-%02dT%02d:%02d:%02dZ\","
        "\"meta\":{\"zone\":%d,\"rack\":\"r%03d\",\"up\":%s},"
        "\"desc\":\"node %zu of %s\"}",
        i == 0 ? "" : ",", i, i, kRegions[r % 3], static_cast<double>(r % 1000000) / 1000.0,
        static_cast<unsigned long long>((r >> 20) % 100000), (r >> 40) & 1 ? "true" : "false",
        (r >> 41) & 1 ? "true" : "false", static_cast<int>(1 + (r >> 8) % 28), static_cast<int>((r >> 16) % 24),
        static_cast<int>((r >> 24) % 60), static_cast<int>((r >> 32) % 60), static_cast<int>(1 + (r >> 44) % 9),
        static_cast<int>((r >> 48) % 1000), (r >> 58) & 1 ? "true" : "false", i, kRegions[(r >> 4) % 3]);
    body.append(buf, static_cast<size_t>(n));
  }
  body += ']';
  return body;
}

const std::string& Body() {
  static const std::string body = MakeBody();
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

void BM_ToFramesAndMarshalArrow(benchmark::State& state) {
  const std::string& body = Body();
  framing::FramerOptions opts = Options();
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto frames = framing::ToFrames(body, opts);
    if (!frames) {
      state.SkipWithError(frames.error().Text().c_str());
      return;
    }
    auto encoded = data::MarshalArrow(*frames);
    if (!encoded) {
      state.SkipWithError(encoded.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(encoded->data());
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
}
BENCHMARK(BM_MarshalArrowOnly)->Unit(benchmark::kMillisecond)->MinTime(1);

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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double body_mb = static_cast<double>(Body().size()) / (1024.0 * 1024.0);
  std::printf("\nbody: %.1f MiB, %zu rows\n", body_mb, kRows);
  if (g_frame_encode_ns > 0 && g_parse_warm_ns > 0) {
    std::printf("ToFrames + MarshalArrow: %.1f ms; simdjson parse: %.1f ms (reused parser), %.1f ms (new parser)\n",
                g_frame_encode_ns / 1e6, g_parse_warm_ns / 1e6, g_parse_cold_ns / 1e6);
    std::printf("ratio to parse-only: %.2fx (reused parser), %.2fx (new parser); target 3x\n",
                g_frame_encode_ns / g_parse_warm_ns, g_parse_cold_ns > 0 ? g_frame_encode_ns / g_parse_cold_ns : 0.0);
  }
  if (g_rss_after_framing_kib > 0) {
    std::printf("max resident after framing and encoding: %.1f MiB = %.2fx the body; target 4x\n",
                static_cast<double>(g_rss_after_framing_kib) / 1024.0,
                static_cast<double>(g_rss_after_framing_kib) / 1024.0 / body_mb);
  }
  std::printf("max resident at the end (simdjson DOM included): %.1f MiB\n", static_cast<double>(MaxRSSKiB()) / 1024.0);
  return 0;
}
