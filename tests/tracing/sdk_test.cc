// The recording provider, the batch processor and the OTLP exporter, with a
// real TraceService receiver on loopback.
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "backend/profiling/runtime/contention.h"
#include "backend/tracing/batch_processor.h"
#include "backend/tracing/otlp_exporter.h"
#include "backend/tracing/sdk.h"
#include "otlp_receiver.h"

namespace backend::tracing {
namespace {

using std::chrono::milliseconds;
using testsupport::FindSpan;
using testsupport::HexOf;
using testsupport::OtlpReceiver;
using testsupport::ReceivedSpan;

// The whole path as in production: the provider hands ended spans to the batch processor, whose
// exporter sends them to the given address. Tests keep the processor to read its counters.
struct Pipeline {
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<BatchSpanProcessor> processor;
  std::shared_ptr<SdkTracerProvider> provider;

  Pipeline(const std::string& address, BatchProcessorOptions bo, std::shared_ptr<Sampler> sampler = nullptr,
           OtlpExporterOptions eo = {}) {
    Resource r;
    r.Set("service.name", std::string("test-service"));
    resource = std::make_shared<const Resource>(r);
    // The exporter is dereferenced unchecked, so the address has to be one that can be a target.
    // Whether anyone listens there does not matter at this point.
    processor = std::make_shared<BatchSpanProcessor>(*NewOtlpTraceExporter(address, resource, eo), bo, nullptr);
    SdkTracerProviderOptions o;
    // No sampler given means that each root span is recorded.
    o.sampler = sampler ? sampler : ParentBased(AlwaysSample());
    o.processor = processor;
    o.resource = resource;
    provider = std::make_shared<SdkTracerProvider>(std::move(o));
  }
  // The limit becomes the deadline of the context. It bounds the final export, so a held receiver
  // has to be released first if the shutdown is to succeed.
  core::Status Shutdown(milliseconds limit = milliseconds(5000)) {
    return provider->Shutdown(core::Context::Background().WithTimeout(limit));
  }
};

// A short delay lets single spans leave without a full batch, so tests can wait for them at the
// receiver.
BatchProcessorOptions Fast() {
  BatchProcessorOptions o;
  o.schedule_delay = milliseconds(10);
  return o;
}

TEST(SdkTest, SpansCarryParentKindAttributesEventsAndStatus) {
  OtlpReceiver receiver;
  Pipeline p(receiver.address(), Fast());
  auto tracer = p.provider->GetTracer("lib");
  // Asking twice for one name gives the same tracer.
  EXPECT_EQ(tracer, p.provider->GetTracer("lib"));

  SpanContext remote = *ParseTraceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  remote.trace_state = "vendor=1";
  core::Context parent = ContextWithRemoteSpanContext(core::Context::Background(), remote);
  StartOptions so;
  so.kind = SpanKind::kServer;
  // The key "a" comes twice on purpose: the later value wins, and it counts as one attribute.
  so.attributes = {{"a", std::string("x")}, {"a", std::string("y")}, {"n", int64_t{7}}};
  auto [ctx, server] = tracer->Start(parent, "server", std::move(so));
  EXPECT_TRUE(server->IsRecording());
  server->SetAttribute("f", 1.5);
  server->SetAttribute("b", true);
  server->SetAttribute("n", int64_t{8});
  server->AddEvent("ev", {{"k", std::string("v")}});
  server->SetStatus(StatusCode::kError, "boom");

  auto [cctx, child] = tracer->Start(ctx, "child");
  // Does two things that are checked below: it adds an "exception" event with the message and sets
  // the error status.
  Error(*child, core::Error("it failed"));
  child->End();
  // Ok is final: a later error does not replace it.
  server->SetStatus(StatusCode::kOk, "ignored");
  server->SetStatus(StatusCode::kError, "late");
  server->End();
  // The second End must not hand the span over again; the exact count of two spans below would
  // show it.
  server->End();
  server->SetAttribute("after", true);  // no effect once ended

  auto spans = receiver.WaitFor([](const auto& s) { return s.size() >= 2; });
  ASSERT_EQ(spans.size(), 2u);
  const ReceivedSpan* s = FindSpan(spans, "server");
  const ReceivedSpan* c = FindSpan(spans, "child");
  ASSERT_TRUE(s && c);
  EXPECT_EQ(HexOf(s->span.trace_id()), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(HexOf(s->span.parent_span_id()), "b7ad6b7169203331");
  EXPECT_EQ(s->span.trace_state(), "vendor=1");
  // 0x301 is 0x001 for sampled, 0x100 for "remoteness is known" and 0x200 for "is remote". The
  // child's 0x101 lacks the last bit because its parent is local.
  EXPECT_EQ(s->span.flags(), 0x301u);  // sampled, parent known to be remote
  EXPECT_EQ(s->span.kind(), testsupport::otlp::trace::v1::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(s->Attr("a"), "y");
  EXPECT_EQ(s->Attr("n"), "8");
  EXPECT_EQ(s->Attr("b"), "true");
  EXPECT_FALSE(s->HasAttr("after"));
  // These are a, n, f and b: setting "n" again replaced its 7 by 8 and added nothing.
  EXPECT_EQ(s->span.attributes_size(), 4);
  ASSERT_EQ(s->span.events_size(), 1);
  EXPECT_EQ(s->span.events(0).name(), "ev");
  EXPECT_EQ(s->span.status().code(), testsupport::otlp::trace::v1::Status::STATUS_CODE_OK);
  // A description belongs to errors, so the text given with Ok is dropped.
  EXPECT_EQ(s->span.status().message(), "");
  EXPECT_LE(s->span.start_time_unix_nano(), s->span.end_time_unix_nano());
  EXPECT_EQ(s->ResourceAttr("service.name"), "test-service");
  EXPECT_EQ(s->scope.name(), "lib");

  EXPECT_EQ(c->span.trace_id(), s->span.trace_id());
  EXPECT_EQ(c->span.parent_span_id(), s->span.span_id());
  EXPECT_NE(c->span.span_id(), s->span.span_id());
  EXPECT_EQ(c->span.flags(), 0x101u);  // local parent
  EXPECT_EQ(c->span.kind(), testsupport::otlp::trace::v1::Span::SPAN_KIND_INTERNAL);
  EXPECT_EQ(c->span.status().code(), testsupport::otlp::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(c->span.status().message(), "it failed");
  ASSERT_EQ(c->span.events_size(), 1);
  EXPECT_EQ(c->span.events(0).name(), "exception");
  EXPECT_EQ(ReceivedSpan::AttrOf(c->span.events(0).attributes(), "exception.message"), "it failed");
  EXPECT_TRUE(p.Shutdown());
}

TEST(SdkTest, RootSpansGetFreshRandomIDsAndUnsampledOnesRecordNothing) {
  OtlpReceiver receiver;
  // The root sampler refuses each root, and the children follow their unsampled parent.
  Pipeline p(receiver.address(), Fast(), ParentBased(NeverSample()));
  auto tracer = p.provider->GetTracer("lib");
  std::set<std::string> traces;
  for (int i = 0; i < 50; ++i) {
    auto [ctx, span] = tracer->Start(core::Context::Background(), "root");
    SpanContext sc = span->GetSpanContext();
    // Unsampled spans still get valid IDs, so the trace can be passed on to other services.
    EXPECT_TRUE(sc.IsValid());
    EXPECT_FALSE(sc.sampled);
    EXPECT_FALSE(span->IsRecording());
    traces.insert(sc.TraceIDHex());
    // A child of an unsampled span continues its trace, unsampled.
    auto [cctx, child] = tracer->Start(ctx, "child");
    EXPECT_EQ(child->GetSpanContext().TraceIDHex(), sc.TraceIDHex());
    EXPECT_NE(child->GetSpanContext().SpanIDHex(), sc.SpanIDHex());
    EXPECT_FALSE(child->GetSpanContext().sampled);
    child->End();
    span->End();
  }
  EXPECT_EQ(traces.size(), 50u);
  EXPECT_TRUE(p.Shutdown());
  // Checked after the shutdown, which sends what is queued, so zero exports means that nothing was
  // ever queued.
  EXPECT_EQ(receiver.exports(), 0);
  // Unsampled spans do not count as dropped: they never reach the queue.
  EXPECT_EQ(p.processor->DroppedSpans(), 0u);
}

TEST(SdkTest, LimitsDropAndCountWhatGoesBeyond) {
  OtlpReceiver receiver;
  Pipeline p(receiver.address(), Fast());
  auto [ctx, span] = p.provider->GetTracer("lib")->Start(core::Context::Background(), "big");
  // The keys differ, because a repeated key would replace a value instead of using up the limit.
  for (int i = 0; i < 200; ++i) span->SetAttribute("k" + std::to_string(i), int64_t{i});
  std::vector<Attribute> many;
  for (int i = 0; i < 130; ++i) many.push_back({"e" + std::to_string(i), int64_t{i}});
  // The same 130 attributes go into each of 130 events, which tests both the events per span and
  // the attributes per event.
  for (int i = 0; i < 130; ++i) span->AddEvent("ev", many);
  span->End();
  auto spans = receiver.WaitFor([](const auto& s) { return !s.empty(); });
  ASSERT_EQ(spans.size(), 1u);
  const auto& s = spans[0].span;
  EXPECT_EQ(s.attributes_size(), 128);
  // 200 set, 128 kept, 72 counted as dropped. For events and for their attributes it is 130 less
  // 128, so 2.
  EXPECT_EQ(s.dropped_attributes_count(), 72u);
  EXPECT_EQ(s.events_size(), 128);
  EXPECT_EQ(s.dropped_events_count(), 2u);
  EXPECT_EQ(s.events(0).attributes_size(), 128);
  EXPECT_EQ(s.events(0).dropped_attributes_count(), 2u);
  EXPECT_TRUE(p.Shutdown());
}

TEST(BatchProcessorTest, SlowCollectorDropsSpansInsteadOfBlocking) {
  OtlpReceiver receiver;
  receiver.Hold();
  BatchProcessorOptions o;
  o.max_queue_size = 8;
  o.max_export_batch_size = 4;
  // The delay is out of reach, so batches leave by size alone and the counts below are exact.
  o.schedule_delay = std::chrono::hours(1);  // only full batches leave
  Pipeline p(receiver.address(), o);
  auto tracer = p.provider->GetTracer("lib");
  auto end_one = [&] {
    auto [ctx, span] = tracer->Start(core::Context::Background(), "s");
    span->End();
  };
  // The first batch goes out and hangs in the collector.
  for (int i = 0; i < 4; ++i) end_one();
  // Needed before the next loop: the first four must have left the queue, or they would take up
  // places in it and change the number of drops.
  ASSERT_TRUE(receiver.WaitForExports(1));
  // Ending spans does not wait: the queue takes 8, the rest is dropped.
  for (int i = 0; i < 100; ++i) end_one();
  // 100 ended less the 8 places in the queue makes 92.
  EXPECT_EQ(p.processor->DroppedSpans(), 92u);
  // The collector has to answer before the shutdown, which would otherwise run into its deadline.
  receiver.Release();
  EXPECT_TRUE(p.Shutdown());
  // The 4 spans that were held plus the 8 from the queue.
  EXPECT_EQ(receiver.spans().size(), 12u);
  EXPECT_EQ(p.processor->ExportedSpans(), 12u);
}

TEST(BatchProcessorTest, ShutdownExportsWhatIsQueued) {
  OtlpReceiver receiver;
  BatchProcessorOptions o;
  o.schedule_delay = std::chrono::hours(1);  // nothing leaves on its own
  o.max_export_batch_size = 3;
  Pipeline p(receiver.address(), o);
  auto tracer = p.provider->GetTracer("lib");
  // Ten spans at a batch size of 3 make three full batches and one span left over.
  for (int i = 0; i < 10; ++i) tracer->Start(core::Context::Background(), "s").second->End();
  ASSERT_TRUE(receiver.WaitForExports(3));  // the three full batches
  EXPECT_EQ(receiver.spans().size(), 9u);
  EXPECT_TRUE(p.Shutdown());
  EXPECT_EQ(receiver.spans().size(), 10u);
  // Three full batches, and a fourth export with the single span flushed by the shutdown.
  EXPECT_EQ(receiver.exports(), 4);
  // Spans ended after the shutdown go nowhere.
  tracer->Start(core::Context::Background(), "late").second->End();
  // The late span is not in the count, and ending it does no harm.
  EXPECT_EQ(p.processor->ExportedSpans(), 10u);
  EXPECT_TRUE(p.Shutdown());  // a second call does nothing
}

TEST(BatchProcessorTest, ShutdownGivesUpAtItsDeadlineWhenTheCollectorHangs) {
  OtlpReceiver receiver;
  receiver.Hold();
  BatchProcessorOptions o;
  o.schedule_delay = milliseconds(5);
  OtlpExporterOptions eo;
  // Far above the limit asserted below, so a shutdown that waited for the export itself would be
  // noticed.
  eo.timeout = std::chrono::seconds(60);
  Pipeline p(receiver.address(), o, nullptr, eo);
  p.provider->GetTracer("lib")->Start(core::Context::Background(), "s").second->End();
  ASSERT_TRUE(receiver.WaitForExports(1));
  // The first span is stuck in the collector, so this one is still waiting when the shutdown
  // begins.
  p.provider->GetTracer("lib")->Start(core::Context::Background(), "t").second->End();
  auto start = std::chrono::steady_clock::now();
  core::Status s = p.Shutdown(milliseconds(200));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  // The caller learns of the missed deadline through the returned status.
  EXPECT_TRUE(core::Is(s.error(), core::ErrDeadlineExceeded()));
  // The export in flight was cancelled: shutdown does not wait for the
  // export's own limit of a minute.
  EXPECT_LT(took, std::chrono::seconds(30));
}

// Takes every batch and forgets it.
class DiscardExporter final : public SpanExporter {
 public:
  core::Status Export(SpanBatch, std::chrono::steady_clock::time_point) override { return {}; }
  void Shutdown() override {}
};

// Adds up the events of all block records. They belong to the whole process and include waits from
// earlier tests, so callers compare two readings instead of one value.
int64_t BlockEvents() {
  int64_t n = 0;
  for (const auto& r : profiling::ContentionRecords(profiling::ContentionProfile::kBlock)) n += r.count;
  return n;
}

TEST(BatchProcessorTest, ItsWaitsReachTheBlockProfile) {
  // The rate is global, so the old one is kept and put back at the end.
  const int64_t previous_rate = profiling::SetBlockProfileRate(1);  // every wait
  const int64_t before = BlockEvents();
  {
    BatchProcessorOptions o;
    o.schedule_delay = std::chrono::hours(1);
    BatchSpanProcessor processor(std::make_unique<DiscardExporter>(), o, nullptr);
    // Shutdown waits for the worker to finish, so at least that wait counts.
    EXPECT_TRUE(processor.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  }
  // Read after the scope has closed, when the processor is gone and its waits are over.
  const int64_t after = BlockEvents();
  profiling::SetBlockProfileRate(previous_rate);
  // At least one, since other waits may be recorded in the same span of time.
  EXPECT_GE(after - before, 1);
}

TEST(OtlpExporterTest, CollectorDownFailsEachExportQuickly) {
  int port;
  {
    OtlpReceiver gone;  // a port that nobody listens on any more
    // Takes the digits after the last colon. The receiver closes at the end of the scope, and its
    // port is then free with nobody answering.
    port = std::stoi(gone.address().substr(gone.address().rfind(':') + 1));
  }
  BatchProcessorOptions o;
  o.schedule_delay = milliseconds(5);
  Pipeline p("127.0.0.1:" + std::to_string(port), o);
  for (int i = 0; i < 3; ++i) p.provider->GetTracer("lib")->Start(core::Context::Background(), "s").second->End();
  // Succeeds although the exports failed: the shutdown reports whether it finished in time, and
  // lost spans show up in the counter.
  EXPECT_TRUE(p.Shutdown());
  // Counts spans, not exports, so it is 3 however they were split into batches.
  EXPECT_EQ(p.processor->FailedSpans(), 3u);
  EXPECT_EQ(p.processor->ExportedSpans(), 0u);
}

TEST(OtlpExporterTest, RefusesAddressesThatCannotBeTargets) {
  // An empty address, a blank in the host and a trailing line break are refused when the exporter
  // is made, before any connection is tried.
  for (std::string bad : {"", "host name:4317", "host:4317\n"}) {
    auto e = NewOtlpTraceExporter(bad, nullptr);
    EXPECT_FALSE(e) << bad;
  }
  // Needs no listener on that port, and a null resource is accepted.
  EXPECT_TRUE(NewOtlpTraceExporter("localhost:4317", nullptr));
}

TEST(BatchProcessorTest, OptionsFromTheEnvironment) {
  std::map<std::string, std::string> vars{{"OTEL_BSP_SCHEDULE_DELAY", "250"},
                                          {"OTEL_BSP_EXPORT_TIMEOUT", "x"},
                                          {"OTEL_BSP_MAX_QUEUE_SIZE", "100"},
                                          {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "1000"}};
  // Stands in for the process environment, so the test neither reads nor changes real variables.
  EnvLookup env = [&](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  BatchProcessorOptions o = BatchProcessorOptionsFromEnv(env);
  EXPECT_EQ(o.schedule_delay, milliseconds(250));
  // The value "x" is not a number, so the default of 30 seconds stays.
  EXPECT_EQ(o.export_timeout, milliseconds(30000));
  EXPECT_EQ(o.max_queue_size, 100u);
  // A batch cannot be larger than the queue it is taken from, so 1000 is cut to the queue size of
  // 100.
  EXPECT_EQ(o.max_export_batch_size, 100u);
}

}  // namespace
}  // namespace backend::tracing
