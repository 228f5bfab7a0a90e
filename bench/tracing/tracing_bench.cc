// What tracing adds to one call, measured on the calling thread: the spans a
// QueryData call opens (server span, wrapper span, client span) with their
// attributes and events (the client span with the events of a new
// connection), through the profiling provider and the batch
// processor. The exporter behind the processor sends to a port nobody
// listens on, so exports fail and the queue decides what is kept; the
// numbers are the call path's own cost.
//
//   tracing_bench [--benchmark_filter=...]
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/tracing/batch_processor.h"
#include "backend/tracing/otlp_exporter.h"
#include "backend/tracing/outgoing.h"
#include "backend/tracing/profiling_provider.h"
#include "backend/tracing/propagation.h"
#include "backend/tracing/sdk.h"
#include "core/context.h"
#include "support/loopback_port.h"

namespace {

using namespace backend::tracing;

// Every provider the benchmarks made. main shuts them down before the
// process exits, and they are never destroyed: their batch processors'
// threads and gRPC channels must not meet the static destructors of gRPC
// itself, whose order against ours is not defined.
std::vector<std::shared_ptr<TracerProvider>>& Made() {
  static auto* made = new std::vector<std::shared_ptr<TracerProvider>>();
  return *made;
}

std::shared_ptr<TracerProvider> Provider(std::shared_ptr<Sampler> sampler) {
  auto resource = std::make_shared<const Resource>(SdkResource());
  BatchProcessorOptions bo;
  bo.schedule_delay = std::chrono::milliseconds(100);
  auto exporter = *NewOtlpTraceExporter("127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()), resource);
  SdkTracerProviderOptions o;
  o.sampler = ParentBased(std::move(sampler));
  o.processor = std::make_shared<BatchSpanProcessor>(std::move(exporter), bo, nullptr);
  o.resource = resource;
  return Made().emplace_back(NewProfilingTracerProvider(std::make_shared<SdkTracerProvider>(std::move(o))));
}

// What the transport reports of an exchange on a new connection.
const ClientTrace& FreshConnection() {
  static const ClientTrace t = [] {
    using std::chrono::microseconds;
    ClientTrace t;
    t.start = std::chrono::system_clock::now();
    t.host_port = "api.example:80";
    t.remote_addr = "127.0.0.1:1234";
    t.local_addr = "127.0.0.1:50000";
    t.dns_addrs = {"127.0.0.1"};
    t.dns_done = microseconds(20);
    t.connect_done = microseconds(60);
    t.headers_written = t.request_written = microseconds(70);
    t.first_byte = microseconds(200);
    t.done = microseconds(220);
    return t;
  }();
  return t;
}

void OneCall(Tracer& server_tracer, Tracer& tracer, const core::Context& host) {
  StartOptions so;
  so.kind = SpanKind::kServer;
  so.attributes = {{"rpc.system", std::string("grpc")},
                   {"rpc.service", std::string("pluginv2.Data")},
                   {"rpc.method", std::string("QueryData")}};
  auto [sctx, server] = server_tracer.StartSpan(host, "pluginv2.Data/QueryData", std::move(so));
  server->AddEvent("message", {{"message.type", std::string("RECEIVED")}, {"message.id", int64_t{1}}});
  auto [wctx, wrapper] = tracer.Start(sctx, "sdk.queryData",
                                      {{"plugin_id", std::string("vantor-korimo-datasource")},
                                       {"org_id", int64_t{1}},
                                       {"datasource_name", std::string("bench")},
                                       {"datasource_uid", std::string("bench")}});
  // The client span as the HTTP clients' tracing stage makes it, with the
  // events of a new connection.
  core::HttpHeader headers;
  OutgoingRequest out = StartOutgoingRequest(tracer, wctx, {}, headers);
  if (const ClientTraceObserver* observe = ClientTraceObserverFromContext(out.context)) (*observe)(FreshConnection());
  FinishOutgoingRequest(*out.span, {.url = "http://127.0.0.1:1234/v1/organizations",
                                    .method = "GET",
                                    .status_code = 200,
                                    .content_length = 1024});
  wrapper->SetAttribute("request_status", std::string("ok"));
  wrapper->SetAttribute("status_source", std::string("plugin"));
  wrapper->End();
  server->AddEvent("message", {{"message.type", std::string("SENT")}, {"message.id", int64_t{1}}});
  server->SetAttribute("rpc.grpc.status_code", int64_t{0});
  server->End();
  benchmark::DoNotOptimize(headers);
}

void BM_CallSpans(benchmark::State& state, bool sampled) {
  static std::shared_ptr<TracerProvider> sampled_provider = Provider(AlwaysSample());
  static std::shared_ptr<TracerProvider> unsampled_provider = Provider(NeverSample());
  SetGlobalPropagator(*NewTextMapPropagator(""));
  std::shared_ptr<TracerProvider> p = sampled ? sampled_provider : unsampled_provider;
  auto server_tracer = p->GetTracer("grpc");
  auto tracer = p->GetTracer("plugin");
  core::Context host = core::Context::Background();
  for (auto _ : state) OneCall(*server_tracer, *tracer, host);
  state.SetItemsProcessed(state.iterations() * 3);
}

// The client span of one outgoing request alone, below a sampled parent.
void BM_ClientSpan(benchmark::State& state) {
  static std::shared_ptr<TracerProvider> provider = Provider(AlwaysSample());
  SetGlobalPropagator(*NewTextMapPropagator(""));
  auto tracer = provider->GetTracer("plugin");
  auto [wctx, wrapper] = tracer->Start(core::Context::Background(), "sdk.queryData");
  for (auto _ : state) {
    core::HttpHeader headers;
    OutgoingRequest out = StartOutgoingRequest(*tracer, wctx, {}, headers);
    if (const ClientTraceObserver* observe = ClientTraceObserverFromContext(out.context)) (*observe)(FreshConnection());
    FinishOutgoingRequest(*out.span, {.url = "http://127.0.0.1:1234/v1/organizations",
                                      .method = "GET",
                                      .status_code = 200,
                                      .content_length = 1024});
    benchmark::DoNotOptimize(headers);
  }
  wrapper->End();
}

void BM_NoopCallSpans(benchmark::State& state) {
  auto p = NewNoopTracerProvider();
  auto server_tracer = p->GetTracer("grpc");
  auto tracer = p->GetTracer("plugin");
  core::Context host = core::Context::Background();
  for (auto _ : state) OneCall(*server_tracer, *tracer, host);
  state.SetItemsProcessed(state.iterations() * 3);
}

BENCHMARK_CAPTURE(BM_CallSpans, sampled, true)->ThreadRange(1, 8);
BENCHMARK_CAPTURE(BM_CallSpans, unsampled, false)->ThreadRange(1, 8);
BENCHMARK(BM_ClientSpan);
BENCHMARK(BM_NoopCallSpans);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const std::shared_ptr<TracerProvider>& p : Made()) {
    (void)p->Shutdown(core::Context::Background().WithTimeout(std::chrono::seconds(1)));
  }
  return 0;
}
