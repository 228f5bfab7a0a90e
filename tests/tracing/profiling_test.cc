// The profiling tracer provider: the local root's profile ID and the
// thread's profiling labels while spans are open.
#include <thread>

#include <gtest/gtest.h>

#include "backend/profiling/runtime/labels.h"
#include "backend/tracing/profiling_provider.h"
#include "backend/tracing/sdk.h"

namespace backend::tracing {
namespace {

using profiling::CurrentThreadLabels;
using profiling::ThreadLabels;

// Keeps ended spans in memory.
class KeptSpans final : public SpanProcessor {
 public:
  void OnEnd(std::unique_ptr<SpanData> s) override {
    // Spans may end on threads other than the test's, so both methods lock the list.
    std::lock_guard lock(mu_);
    spans_.push_back(std::move(s));
  }
  core::Status Shutdown(std::chrono::steady_clock::time_point) override { return {}; }
  // Returns the first match in the order the spans ended, or null. The pointer stays good after
  // the lock is released, because the list owns each span on the heap and removes none until the
  // processor goes.
  const SpanData* Find(std::string_view name) {
    std::lock_guard lock(mu_);
    for (auto& s : spans_)
      if (s->name == name) return s.get();
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<SpanData>> spans_;
};

// The test keeps its own reference to the processor, so ended spans can be read back while the
// provider is still alive.
struct LabelFixture {
  std::shared_ptr<KeptSpans> collect = std::make_shared<KeptSpans>();
  std::shared_ptr<TracerProvider> provider;
  std::shared_ptr<Tracer> tracer;
  explicit LabelFixture(std::shared_ptr<Sampler> sampler = ParentBased(AlwaysSample())) {
    SdkTracerProviderOptions o;
    o.sampler = std::move(sampler);
    o.processor = collect;
    // The SDK provider creates and records the spans; the profiling provider wrapped around it
    // adds the labels and the ID attribute.
    provider = NewProfilingTracerProvider(std::make_shared<SdkTracerProvider>(std::move(o)));
    tracer = provider->GetTracer("lib");
  }
};

TEST(ProfilingProviderTest, RootSpanCarriesTheProfileIDAndLabelsFollowTheTree) {
  LabelFixture f;
  EXPECT_TRUE(IsProfilingTracerProvider(*f.provider));
  // Labels belong to the thread and outlast a test, so what an earlier one left behind is cleared
  // first.
  profiling::SetThreadLabels({});
  auto [root_ctx, root] = f.tracer->Start(core::Context::Background(), "sdk.queryData");
  std::string root_id = root->GetSpanContext().SpanIDHex();
  EXPECT_EQ(CurrentThreadLabels(), (ThreadLabels{"sdk.queryData", root_id}));
  EXPECT_EQ(ProfilingLabelsFromContext(root_ctx), (ThreadLabels{"sdk.queryData", root_id}));

  // Children keep the root's name and ID in the labels.
  auto [child_ctx, child] = f.tracer->Start(root_ctx, "HTTP Outgoing Request");
  EXPECT_EQ(CurrentThreadLabels(), (ThreadLabels{"sdk.queryData", root_id}));
  EXPECT_EQ(SpanFromContext(child_ctx), child);
  child->End();
  EXPECT_EQ(CurrentThreadLabels(), (ThreadLabels{"sdk.queryData", root_id}));
  root->End();
  // Ending the root puts back the labels of its parent context. The background context has none,
  // hence the empty value.
  EXPECT_EQ(CurrentThreadLabels(), ThreadLabels{});

  const SpanData* r = f.collect->Find("sdk.queryData");
  const SpanData* c = f.collect->Find("HTTP Outgoing Request");
  ASSERT_TRUE(r && c);
  ASSERT_TRUE(r->FindAttribute(kProfileIDAttribute));
  EXPECT_EQ(std::get<std::string>(*r->FindAttribute(kProfileIDAttribute)), root_id);
  // Just the local root gets the attribute; the child is tied to the profile through the shared
  // labels.
  EXPECT_EQ(c->FindAttribute(kProfileIDAttribute), nullptr);
}

TEST(ProfilingProviderTest, UnsampledSpansGetNameButNoIDAndUnnamedOnesNothing) {
  LabelFixture f(ParentBased(NeverSample()));
  // These labels are set on the thread directly and are not part of the base context, which is why
  // ending the named span below clears them instead of bringing them back.
  profiling::SetThreadLabels({"outer", "1234"});
  core::Context base = core::Context::Background();
  auto [ctx, span] = f.tracer->Start(base, "work");
  EXPECT_EQ(CurrentThreadLabels(), (ThreadLabels{"work", ""}));
  span->End();
  EXPECT_EQ(CurrentThreadLabels(), ThreadLabels{});  // the labels of the parent context

  profiling::SetThreadLabels({"outer", "1234"});
  auto [ctx2, unnamed] = f.tracer->Start(base, "");
  // A span without a name leaves the thread's labels untouched at both start and end, so the outer
  // pair survives.
  EXPECT_EQ(CurrentThreadLabels(), (ThreadLabels{"outer", "1234"}));
  unnamed->End();
  EXPECT_EQ(CurrentThreadLabels(), (ThreadLabels{"outer", "1234"}));
}

TEST(ProfilingProviderTest, EndingOnAnotherThreadLeavesThatThreadsLabelsAlone) {
  LabelFixture f;
  profiling::SetThreadLabels({});
  auto [ctx, span] = f.tracer->Start(core::Context::Background(), "started-here");
  ThreadLabels here = CurrentThreadLabels();
  ThreadLabels there_after;
  std::thread other([&] {
    profiling::SetThreadLabels({"other-work", "abcd"});
    span->End();
    // Read inside the thread, since labels are per thread. The join below makes the value visible
    // to the test.
    there_after = CurrentThreadLabels();
  });
  other.join();
  EXPECT_EQ(there_after, (ThreadLabels{"other-work", "abcd"}));
  // The starting thread keeps its labels until its own code moves on.
  EXPECT_EQ(CurrentThreadLabels(), here);
  // Skipping the label change must not lose the span: it still reaches the processor.
  ASSERT_TRUE(f.collect->Find("started-here"));
}

}  // namespace
}  // namespace backend::tracing
