// QueryData through the plugin executable, as the host calls it: a gRPC
// client on the plugin's Unix socket, the plugin fetching from a loopback API
// that answers 1 KB ("organizations") or 10 MB ("projects") JSON arrays. The
// same fetches made directly with an HTTP client run in the same process for
// comparison. Each benchmark reports calls per second and the p50/p99
// latency of its callers (1 or 32 threads). QueryDataTracing runs the 1 KB
// query with tracing off, with tracing on exporting to an OTLP receiver in
// this process, and with tracing on while the collector is down, each in a
// plugin process of its own, the host sending a sampled traceparent. The
// oauth2 variants run the same 1 KB fetch through a spec whose service uses
// OAuth2 client credentials, so its requests go through the factory-built
// client and its tracing stage (a client span with the connection's events
// per call when tracing is on); the token is fetched once and cached.
//
//   backend_bench [--benchmark_filter=...]   (VK_PLUGIN_EXE overrides the executable)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include "backend.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "backend/plugin_fixture.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "support/http_server_thread.h"
#include "support/loopback_port.h"

namespace {

constexpr char kToken[] = "bench-token";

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

// A JSON type that the server does not gzip (cpp-httplib compresses plain
// "application/json" for a client that accepts gzip): the API's own
// compression time stays out of the plugin's figures.
constexpr char kJSONType[] = "application/json; charset=utf-8";

struct Api {
  std::string small = ArrayOfSize(1024), large = ArrayOfSize(10 * 1024 * 1024);
  testsupport::HttpServerThread http;  // last: stopped before the bodies it serves
  int port = 0;

  Api() {
    httplib::Server& server = http.server();
    // One keep-alive connection per caller, answered without Nagle delays.
    server.new_task_queue = [] { return new httplib::ThreadPool(80); };
    server.set_tcp_nodelay(true);
    // Kept-alive connections serve any number of requests, as API servers
    // do, not cpp-httplib's 5 before it closes.
    server.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
    server.set_keep_alive_timeout(60);
    server.Get("/v1/organizations", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(small, kJSONType);
    });
    server.Get("/v1/projects", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(large, kJSONType);
    });
    server.Post("/oauth/token", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"access_token":"bench-oauth-token","token_type":"bearer","expires_in":86400})",
                      "application/json");
    });
    port = http.Start();
  }
};

// The plugin process, with the API's URL and extra variables.
struct Plugin : bench::PluginProcess {
  explicit Plugin(int api_port, const std::vector<std::pair<std::string, std::string>>& env = {})
      : bench::PluginProcess("http://127.0.0.1:" + std::to_string(api_port), nullptr, env) {}
};

// A trace collector that counts what it receives.
class CountingCollector final : public opentelemetry::proto::collector::trace::v1::TraceService::Service {
 public:
  CountingCollector() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~CountingCollector() override {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  grpc::Status Export(grpc::ServerContext*,
                      const opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest* req,
                      opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse*) override {
    for (const auto& rs : req->resource_spans())
      for (const auto& ss : rs.scope_spans()) spans_ += ss.spans_size();
    return grpc::Status::OK;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int64_t spans() const { return spans_.load(); }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<int64_t> spans_{0};
};

Api* g_api = nullptr;
Plugin* g_plugin = nullptr;
Plugin* g_traced = nullptr;
Plugin* g_traced_down = nullptr;
Plugin* g_oauth2 = nullptr;
Plugin* g_oauth2_traced = nullptr;
CountingCollector* g_collector = nullptr;

// A spec file with one service "api" on the loopback API that authenticates
// with OAuth2 client credentials; removed when this goes away.
struct OAuth2Spec {
  std::string path;
  explicit OAuth2Spec(int api_port) {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vk-bench-oauth2-" + std::to_string(getpid()) + ".json";
    const std::string base = "http://127.0.0.1:" + std::to_string(api_port);
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fprintf(f,
                 R"({"name":"OAuth2 bench","services":["api"],"$defs":{)"
                 R"("services":{"api":{"type":"rest","servers":["api"],"queries":["organizations"]}},)"
                 R"("servers":{"api":{"url":"%s/v1","authMethods":["oauth"]}},)"
                 R"("authMethods":{"oauth":{"type":"oauth2_client_credentials","tokenUrl":"%s/oauth/token",)"
                 R"("clientId":"bench"}},)"
                 R"("queries":{"organizations":{"path":"/organizations","method":"GET"}}}})",
                 base.c_str(), base.c_str());
    std::fclose(f);
  }
  ~OAuth2Spec() { std::remove(path.c_str()); }
};

pluginv2::QueryDataRequest OAuth2Request() {
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_orgid(1);
  pc->set_pluginid("vantor-korimo-datasource");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(2);
  ds->set_uid("bench-oauth2");
  ds->set_name("bench-oauth2");
  ds->set_jsondata("{}");
  (*ds->mutable_decryptedsecurejsondata())["api.clientSecret"] = "bench-secret";
  ds->set_lastupdatedms(1);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(R"({"serviceId":"api","queryType":"organizations"})");
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  q->mutable_timerange()->set_fromepochms(now - 3600000);
  q->mutable_timerange()->set_toepochms(now);
  return req;
}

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

// CPU seconds (user and system) the process has used so far.
double ProcessCPUSeconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // Fields after the command name, which is in parentheses: utime is the
  // 12th of them, stime the 13th.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_QueryData(benchmark::State& state, const std::string& query_type) {
  auto stub = pluginv2::Data::NewStub(g_plugin->channel());
  pluginv2::QueryDataRequest req = bench::KorimoRequest(query_type);
  std::vector<double> ms;
  size_t bytes = 0;
  const double cpu_before = state.thread_index() == 0 ? ProcessCPUSeconds(g_plugin->pid()) : 0;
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
  // The plugin's CPU time over all callers' calls (thread 0 alone reads it).
  if (state.thread_index() == 0 && state.iterations() > 0) {
    state.counters["plugin_cpu_us_per_call"] =
        (ProcessCPUSeconds(g_plugin->pid()) - cpu_before) * 1e6 /
        static_cast<double>(state.iterations() * state.threads());
  }
}

// The standard health check over the same socket: what a unary call costs
// with nothing behind it, the floor under QueryData's overhead.
void BM_HealthCheck(benchmark::State& state) {
  auto stub = grpc::health::v1::Health::NewStub(g_plugin->channel());
  grpc::health::v1::HealthCheckRequest req;
  req.set_service("plugin");
  std::vector<double> ms;
  const double cpu_before = state.thread_index() == 0 ? ProcessCPUSeconds(g_plugin->pid()) : 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    grpc::ClientContext cc;
    grpc::health::v1::HealthCheckResponse resp;
    grpc::Status status = stub->Check(&cc, req, &resp);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!status.ok()) {
      state.SkipWithError(("health check: " + status.error_message()).c_str());
      break;
    }
  }
  ReportLatencies(state, ms);
  if (state.thread_index() == 0 && state.iterations() > 0) {
    state.counters["plugin_cpu_us_per_call"] =
        (ProcessCPUSeconds(g_plugin->pid()) - cpu_before) * 1e6 /
        static_cast<double>(state.iterations() * state.threads());
  }
}

struct TracingCase {
  Plugin* const* plugin;
  bool oauth2 = false;
  bool counts_spans = false;  // exports to the counting collector
};

void BM_QueryDataTracing(benchmark::State& state, TracingCase c) {
  Plugin* const* plugin = c.plugin;
  auto stub = pluginv2::Data::NewStub((*plugin)->channel());
  pluginv2::QueryDataRequest req = c.oauth2 ? OAuth2Request() : bench::KorimoRequest("organizations");
  std::vector<double> ms;
  int64_t spans_before = g_collector->spans();
  double cpu_before = state.thread_index() == 0 ? ProcessCPUSeconds((*plugin)->pid()) : 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    grpc::ClientContext cc;
    cc.AddMetadata("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    pluginv2::QueryDataResponse resp;
    grpc::Status st = stub->QueryData(&cc, req, &resp);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!st.ok()) {
      state.SkipWithError(("QueryData: " + st.error_message()).c_str());
      break;
    }
    if (const std::string& err = resp.responses().at("A").error(); !err.empty()) {
      state.SkipWithError(("query: " + err).c_str());
      break;
    }
  }
  ReportLatencies(state, ms);
  if (state.thread_index() == 0 && state.iterations() > 0) {
    // The plugin's CPU time per call, all its threads (exporter included).
    double calls = static_cast<double>(state.iterations()) * state.threads();
    state.counters["plugin_cpu_us_per_call"] =
        (ProcessCPUSeconds((*plugin)->pid()) - cpu_before) * 1e6 / calls;
  }
  // Spans the receiver got while this ran; exports lag by up to the 100 ms
  // schedule delay, so a run also counts the tail of the one before.
  if (c.counts_spans && state.thread_index() == 0) {
    state.counters["spans_received"] = static_cast<double>(g_collector->spans() - spans_before);
  }
}

void BM_DirectHTTP(benchmark::State& state, const std::string& path) {
  httplib::Client client("127.0.0.1", g_api->port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto res = client.Get(path.c_str(), {{"Authorization", std::string("Bearer ") + kToken}});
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
  Api api;
  Plugin plugin(api.port);
  CountingCollector collector;
  Plugin traced(api.port, {{"VT_INSTANCE_OTLP_ADDRESS", collector.address()},
                           {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "1"},
                           {"OTEL_BSP_SCHEDULE_DELAY", "100"}});
  Plugin traced_down(api.port, {{"VT_INSTANCE_OTLP_ADDRESS", "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort())},
                                {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "1"},
                                {"OTEL_BSP_SCHEDULE_DELAY", "100"}});
  OAuth2Spec spec(api.port);
  Plugin oauth2(api.port, {{"VT_KORIMO_SPEC_FILE", spec.path}});
  Plugin oauth2_traced(api.port, {{"VT_KORIMO_SPEC_FILE", spec.path},
                                  {"VT_INSTANCE_OTLP_ADDRESS", collector.address()},
                                  {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "1"},
                                  {"OTEL_BSP_SCHEDULE_DELAY", "100"}});
  g_api = &api;
  g_plugin = &plugin;
  g_traced = &traced;
  g_traced_down = &traced_down;
  g_oauth2 = &oauth2;
  g_oauth2_traced = &oauth2_traced;
  g_collector = &collector;
  for (int threads : {1, 32}) {
    benchmark::RegisterBenchmark("QueryDataTracing/1KB/off", BM_QueryDataTracing, TracingCase{&g_plugin})
        ->Threads(threads)->UseRealTime()->MinTime(2);
    benchmark::RegisterBenchmark("QueryDataTracing/1KB/receiver", BM_QueryDataTracing,
                                 TracingCase{&g_traced, false, true})
        ->Threads(threads)->UseRealTime()->MinTime(2);
    benchmark::RegisterBenchmark("QueryDataTracing/1KB/collector_down", BM_QueryDataTracing,
                                 TracingCase{&g_traced_down})
        ->Threads(threads)->UseRealTime()->MinTime(2);
    benchmark::RegisterBenchmark("QueryDataTracing/1KB/oauth2_off", BM_QueryDataTracing,
                                 TracingCase{&g_oauth2, true})
        ->Threads(threads)->UseRealTime()->MinTime(2);
    benchmark::RegisterBenchmark("QueryDataTracing/1KB/oauth2_receiver", BM_QueryDataTracing,
                                 TracingCase{&g_oauth2_traced, true, true})
        ->Threads(threads)->UseRealTime()->MinTime(2);
  }
  for (int threads : {1, 32}) {
    benchmark::RegisterBenchmark("QueryData/1KB", BM_QueryData, std::string("organizations"))
        ->Threads(threads)->UseRealTime()->MinTime(2);
    benchmark::RegisterBenchmark("DirectHTTP/1KB", BM_DirectHTTP, std::string("/v1/organizations"))
        ->Threads(threads)->UseRealTime()->MinTime(2);
    benchmark::RegisterBenchmark("HealthCheck", BM_HealthCheck)->Threads(threads)->UseRealTime()->MinTime(2);
    benchmark::RegisterBenchmark("QueryData/10MB", BM_QueryData, std::string("projects"))
        ->Threads(threads)->UseRealTime()->MinTime(3);
    benchmark::RegisterBenchmark("DirectHTTP/10MB", BM_DirectHTTP, std::string("/v1/projects"))
        ->Threads(threads)->UseRealTime()->MinTime(3);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
