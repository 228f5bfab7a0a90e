// QueryData through the plugin executable, as the host calls it: a gRPC
// client on the plugin's Unix socket, the plugin fetching from a loopback API
// that answers 1 KB ("organizations") or 10 MB ("projects") JSON arrays. The
// same fetches made directly with an HTTP client run in the same process for
// comparison. Each benchmark reports calls per second and the p50/p99
// latency of its callers (1 or 32 threads).
//
//   backend_bench [--benchmark_filter=...]   (VK_PLUGIN_EXE overrides the executable)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/plugin_fixture.h"

namespace {

// A JSON array of objects of about `bytes` bytes.
std::string ArrayOfSize(size_t bytes) {
  std::string out = "[";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += "{\"id\":\"org-" + std::to_string(i) + "\",\"name\":\"Organisation number " +
           std::to_string(i) + "\",\"slug\":\"org-" + std::to_string(i) +
           "\",\"plan\":\"pro\",\"created_at\":\"2024-01-08T17:02:11Z\"}";
  }
  return out + "]";
}

bench::LoopbackApi* g_api = nullptr;
bench::PluginProcess* g_plugin = nullptr;

// Per-thread latencies, reported as counters averaged over the threads.
void ReportLatencies(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  state.counters["p50_ms"] = benchmark::Counter(pct(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_ms"] = benchmark::Counter(pct(0.99), benchmark::Counter::kAvgThreads);
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_QueryData(benchmark::State& state, const std::string& query_type) {
  auto stub = pluginv2::Data::NewStub(g_plugin->channel());
  pluginv2::QueryDataRequest req = bench::KorimoRequest(query_type);
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    grpc::ClientContext cc;
    pluginv2::QueryDataResponse resp;
    grpc::Status st = stub->QueryData(&cc, req, &resp);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!st.ok()) {
      state.SkipWithError(("QueryData: " + st.error_message()).c_str());
      break;
    }
    const auto& r = resp.responses().at("A");
    if (!r.error().empty()) {
      state.SkipWithError(("query: " + r.error()).c_str());
      break;
    }
    for (const auto& f : r.frames()) bytes += f.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  ReportLatencies(state, ms);
}

void BM_DirectHTTP(benchmark::State& state, const std::string& path) {
  httplib::Client client("127.0.0.1", g_api->port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto res = client.Get(path.c_str(), {{"Authorization", std::string("Bearer ") + bench::kBenchToken}});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!res || res->status != 200) {
      state.SkipWithError("direct fetch failed");
      break;
    }
    bytes += res->body.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  ReportLatencies(state, ms);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  bench::LoopbackApi api({{"/v1/organizations", ArrayOfSize(1024)},
                          {"/v1/projects", ArrayOfSize(10 * 1024 * 1024)}});
  bench::PluginProcess plugin(api.BaseURL());
  g_api = &api;
  g_plugin = &plugin;
  for (int threads : {1, 32}) {
    benchmark::RegisterBenchmark("QueryData/1KB", BM_QueryData, std::string("organizations"))
        ->Threads(threads)->UseRealTime()->MinTime(2);
    benchmark::RegisterBenchmark("DirectHTTP/1KB", BM_DirectHTTP, std::string("/v1/organizations"))
        ->Threads(threads)->UseRealTime()->MinTime(2);
    benchmark::RegisterBenchmark("QueryData/10MB", BM_QueryData, std::string("projects"))
        ->Threads(threads)->UseRealTime()->MinTime(3);
    benchmark::RegisterBenchmark("DirectHTTP/10MB", BM_DirectHTTP, std::string("/v1/projects"))
        ->Threads(threads)->UseRealTime()->MinTime(3);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
