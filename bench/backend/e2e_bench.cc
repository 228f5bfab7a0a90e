// The plugin as a whole, beside what it is compared with:
//
// - QueryData/framing_body: one QueryData over the 20.6 MiB body of the
//   framing benchmark, end to end (loopback API, framing, Arrow, the reply
//   over the socket), one caller; NodePipeline/framing_body: the same job in
//   Node.js (bench/node/framing_pipeline.mjs: fetch, JSON.parse, columns,
//   apache-arrow's tableToIPC) against the same API, timed by the script.
// - StartToHandshake: from the spawn to the end of the handshake line on the
//   plugin's standard output (the plugin is stopped after each start).
//
//   e2e_bench [--benchmark_filter=...]   (VK_PLUGIN_EXE overrides the executable)
//
// The Node.js comparison needs bench/node/node_modules (make bench installs
// it with npm ci); without it that benchmark is skipped with a message.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/plugin_fixture.h"
#include "common/framing_body.h"

namespace {

bench::LoopbackApi* g_api = nullptr;
bench::PluginProcess* g_plugin = nullptr;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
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
      return;
    }
    const auto& r = resp.responses().at("A");
    if (!r.error().empty()) {
      state.SkipWithError(("query: " + r.error()).c_str());
      return;
    }
    bytes = 0;
    for (const auto& f : r.frames()) bytes += f.size();
  }
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["arrow_bytes"] = static_cast<double>(bytes);
}

// Runs `argv` and returns its standard output (empty when it fails).
std::string RunAndRead(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe(out) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

// A number member of a one-line JSON object, or -1.
double JSONNumber(const std::string& text, const std::string& key) {
  size_t at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + key.size() + 3, nullptr);
}

void BM_NodePipeline(benchmark::State& state, const std::string& path) {
  const std::string dir = VK_BENCH_NODE_DIR;
  if (!std::filesystem::is_directory(dir + "/node_modules/apache-arrow")) {
    state.SkipWithError(("no apache-arrow in " + dir + "/node_modules; run npm ci there (make bench does)").c_str());
    return;
  }
  for (auto _ : state) {
    std::string out = RunAndRead({"node", dir + "/framing_pipeline.mjs", g_api->BaseURL() + path,
                                  bench::kBenchToken, "3"});
    double ns = JSONNumber(out, "ns_per_call");
    if (ns <= 0) {
      state.SkipWithError("the Node.js pipeline failed");
      return;
    }
    state.SetIterationTime(ns / 1e9);
    state.counters["arrow_bytes"] = JSONNumber(out, "arrow_bytes");
    state.counters["calls"] = JSONNumber(out, "calls");
  }
}

void BM_StartToHandshake(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    double ns = 0;
    {
      bench::PluginProcess plugin(g_api->BaseURL(), &ns);
    }  // stopped outside the timed part
    state.SetIterationTime(ns / 1e9);
    ms.push_back(ns / 1e6);
  }
  state.counters["p50_ms"] = Percentile(ms, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  std::string small = "[";
  for (int i = 0; i < 10; ++i) {
    small += std::string(i ? "," : "") + R"({"id":"org-)" + std::to_string(i) + R"(","name":"Organisation"})";
  }
  small += "]";
  bench::LoopbackApi api({{"/v1/projects", bench::MakeFramingBody()}, {"/v1/organizations", small}});
  bench::PluginProcess plugin(api.BaseURL());
  g_api = &api;
  g_plugin = &plugin;
  benchmark::RegisterBenchmark("QueryData/framing_body", BM_QueryData, std::string("projects"))
      ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
  benchmark::RegisterBenchmark("NodePipeline/framing_body", BM_NodePipeline, std::string("/v1/projects"))
      ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
  benchmark::RegisterBenchmark("StartToHandshake", BM_StartToHandshake)
      ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
