// Propagators: W3C Trace Context and Baggage, Jaeger, their composition and
// the propagation setting.
#include <gtest/gtest.h>

#include "backend/tracing/baggage.h"
#include "backend/tracing/propagation.h"
#include "backend/tracing/tracing.h"

namespace backend::tracing {
namespace {

constexpr char kTraceHex[] = "0af7651916cd43dd8448eb211c80319c";
constexpr char kSpanHex[] = "b7ad6b7169203331";

// Runs a propagator over a copy of the headers, because the carrier needs a header it can write
// to. When nothing usable is found the background context comes back without a parent, and the
// result is a span context whose IsValid() is false.
SpanContext Extracted(const TextMapPropagator& p, const core::HttpHeader& h) {
  core::HttpHeader copy = h;
  HeaderCarrier carrier(copy);
  return SpanFromContext(p.Extract(core::Context::Background(), carrier))->GetSpanContext();
}

core::HttpHeader Headers(std::initializer_list<std::pair<std::string, std::string>> kv) {
  core::HttpHeader h;
  for (const auto& [k, v] : kv) h.Add(k, v);
  return h;
}

// Parses a fixed valid parent, then overwrites the sampled flag, so the "-01" in the text has no
// say in the result. The dereference is unchecked because the literal is well formed.
core::Context WithSpan(bool sampled, std::string trace_state = "") {
  SpanContext sc = *ParseTraceparent(std::string("00-") + kTraceHex + "-" + kSpanHex + "-01");
  sc.sampled = sampled;
  sc.trace_state = std::move(trace_state);
  return ContextWithRemoteSpanContext(core::Context::Background(), sc);
}

TEST(TraceContextPropagatorTest, ExtractsValidParentsAndTraceState) {
  auto p = NewTraceContextPropagator();
  std::string parent = std::string("00-") + kTraceHex + "-" + kSpanHex + "-01";
  // For a case that is not valid the last two fields are placeholders: the loop stops after
  // checking validity.
  struct Case {
    core::HttpHeader headers;
    bool valid;
    bool sampled;
    std::string trace_state;
  } cases[] = {
      {Headers({{"traceparent", parent}}), true, true, ""},
      {Headers({{"Traceparent", std::string("00-") + kTraceHex + "-" + kSpanHex + "-00"}}), true, false, ""},
      {Headers({{"traceparent", parent}, {"tracestate", "congo=t61rcWkgMzE, rojo=00f067aa0ba902b7"}}), true,
       true, "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7"},
      {Headers({{"traceparent", parent}, {"tracestate", "a@b=1,,c=2"}}), true, true, "a@b=1,c=2"},
      // A broken trace state is dropped, the parent kept.
      {Headers({{"traceparent", parent}, {"tracestate", "Upper=1"}}), true, true, ""},
      {Headers({{"traceparent", parent}, {"tracestate", "a=1,a=2"}}), true, true, ""},
      {Headers({{"traceparent", parent}, {"tracestate", "a=x=y"}}), true, true, ""},
      {Headers({{"traceparent", std::string("ff-") + kTraceHex + "-" + kSpanHex + "-01"}}), false, false, ""},
      {Headers({{"traceparent", std::string("00-") + std::string(32, '0') + "-" + kSpanHex + "-01"}}), false,
       false, ""},
      {Headers({{"traceparent", "00-garbage"}}), false, false, ""},
      {Headers({}), false, false, ""},
  };
  for (const Case& c : cases) {
    SpanContext sc = Extracted(*p, c.headers);
    EXPECT_EQ(sc.IsValid(), c.valid) << c.headers.Get("traceparent");
    if (!c.valid) continue;
    EXPECT_EQ(sc.TraceIDHex(), kTraceHex);
    EXPECT_EQ(sc.SpanIDHex(), kSpanHex);
    // A context taken from headers is marked remote, which the exporter and parent-based samplers
    // can tell from a local parent.
    EXPECT_TRUE(sc.remote);
    EXPECT_EQ(sc.sampled, c.sampled);
    // The kept state is normalised, not copied: the blank after a comma goes, and so do empty
    // members, so "a@b=1,,c=2" comes back as "a@b=1,c=2".
    EXPECT_EQ(sc.trace_state, c.trace_state) << c.headers.Get("tracestate");
  }
  // More than 32 members: the trace state is not kept.
  std::string many;
  // Builds k0 to k32, 33 members, one over the limit.
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
  EXPECT_EQ(Extracted(*p, Headers({{"traceparent", parent}, {"tracestate", many}})).trace_state, "");
}

TEST(TraceContextPropagatorTest, InjectsTheActiveSpan) {
  auto p = NewTraceContextPropagator();
  core::HttpHeader h;
  HeaderCarrier carrier(h);
  // An unsampled span is injected too, with flags 00, so that the receiver follows the decision
  // instead of making its own.
  p->Inject(WithSpan(false, "vendor=1"), carrier);
  EXPECT_EQ(h.Get("traceparent"), std::string("00-") + kTraceHex + "-" + kSpanHex + "-00");
  EXPECT_EQ(h.Get("tracestate"), "vendor=1");

  core::HttpHeader none;
  HeaderCarrier empty_carrier(none);
  // Without an active span there is no valid ID to send, and no header at all is written.
  p->Inject(core::Context::Background(), empty_carrier);
  EXPECT_TRUE(none.empty());
}

TEST(BaggagePropagatorTest, ReadsAndWritesMembers) {
  auto p = NewBaggagePropagator();
  // Covers blanks around keys, values and properties, percent-encoding, and properties after a
  // semicolon, with three members in one header.
  core::HttpHeader in = Headers({{"baggage", " userId = alice%20smith , isProd=false;ttl=30 ;secure, a=%F0%9F%98%80"}});
  HeaderCarrier cin(in);
  core::Context ctx = p->Extract(core::Context::Background(), cin);
  const Baggage& b = BaggageFromContext(ctx);
  ASSERT_EQ(b.members.size(), 3u);
  EXPECT_EQ(b.members[0], (BaggageMember{"userId", "alice smith", ""}));
  // Properties are kept as one string next to the value. The blank before the second semicolon is
  // trimmed, so "ttl=30 ;secure" becomes "ttl=30;secure".
  EXPECT_EQ(b.members[1], (BaggageMember{"isProd", "false", "ttl=30;secure"}));
  // The four escapes decode to the four UTF-8 bytes of a single character.
  EXPECT_EQ(b.members[2].value, "\xF0\x9F\x98\x80");

  core::HttpHeader out;
  HeaderCarrier cout(out);
  p->Inject(ctx, cout);
  // Writing is the reverse of reading, in the same member order but without the optional blanks. A
  // space is written as %20, not as a plus sign.
  EXPECT_EQ(out.Get("baggage"), "userId=alice%20smith,isProd=false;ttl=30;secure,a=%F0%9F%98%80");

  // Headers that break the grammar are ignored whole.
  for (std::string bad : std::vector<std::string>{"novalue", "k=v,=x", "k=a b", "k=%zz", "k=v;=p",
                                                  std::string(8193, 'a') + "=1"}) {
    // The bad headers are, in turn: no equals sign, an empty key after a good member, a blank
    // inside a value, a broken escape, an empty property key, and 8195 bytes of text. In the
    // second one the good "k=v" is lost as well.
    core::HttpHeader h = Headers({{"baggage", bad}});
    HeaderCarrier c(h);
    EXPECT_TRUE(BaggageFromContext(p->Extract(core::Context::Background(), c)).empty()) << bad.substr(0, 20);
  }
  // At most 180 members.
  std::string many;
  // Makes k0 to k180, 181 members. The header is then ignored whole and not cut down to the first
  // 180.
  for (int i = 0; i < 181; ++i) many += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
  core::HttpHeader h = Headers({{"baggage", many}});
  HeaderCarrier c(h);
  EXPECT_TRUE(BaggageFromContext(p->Extract(core::Context::Background(), c)).empty());
}

TEST(JaegerPropagatorTest, ExtractsUberTraceID) {
  auto p = NewJaegerPropagator();
  // The value has four fields split by colons: trace ID, span ID, parent span ID and flags. The
  // separators may arrive percent-encoded.
  struct Case {
    std::string value;
    bool valid;
    std::string trace_hex, span_hex;
    bool sampled;
  } cases[] = {
      {std::string(kTraceHex) + ":" + kSpanHex + ":0:1", true, kTraceHex, kSpanHex, true},
      {std::string(kTraceHex) + "%3A" + kSpanHex + "%3A0%3A1", true, kTraceHex, kSpanHex, true},
      // 64-bit trace IDs and short span IDs are padded on the left.
      {"abc:1f:0:0", true, "00000000000000000000000000000abc", "000000000000001f", false},
      {std::string(kTraceHex) + ":" + kSpanHex + ":0:2", true, kTraceHex, kSpanHex, true},  // debug
      {std::string(kTraceHex) + ":" + kSpanHex + ":0:03", true, kTraceHex, kSpanHex, true},
      {"0:1f:0:1", false, "", "", false},
      {"abc:0:0:1", false, "", "", false},
      {"abc:1f:0", false, "", "", false},
      {"abc:1f:0:1:9", false, "", "", false},
      {std::string(33, 'a') + ":1f:0:1", false, "", "", false},
      {"xyz:1f:0:1", false, "", "", false},
      {"abc:1f:0:", false, "", "", false},
  };
  for (const Case& c : cases) {
    // Refused are zero IDs, too few or too many fields, a trace ID over 32 digits, digits that are
    // not hex, and empty flags.
    SpanContext sc = Extracted(*p, Headers({{"uber-trace-id", c.value}}));
    EXPECT_EQ(sc.IsValid(), c.valid) << c.value;
    if (!c.valid) continue;
    EXPECT_EQ(sc.TraceIDHex(), c.trace_hex) << c.value;
    EXPECT_EQ(sc.SpanIDHex(), c.span_hex) << c.value;
    // Either of the two low flag bits means sampled: 1 is the sampled bit, 2 the debug bit, and
    // "03" has both.
    EXPECT_EQ(sc.sampled, c.sampled) << c.value;
    EXPECT_TRUE(sc.remote);
  }

  core::HttpHeader out;
  HeaderCarrier carrier(out);
  p->Inject(WithSpan(true), carrier);
  // The parent field is written as 0 and the flags without padding, so the output equals the first
  // case above.
  EXPECT_EQ(out.Get("uber-trace-id"), std::string(kTraceHex) + ":" + kSpanHex + ":0:1");
}

TEST(TextMapPropagatorTest, SettingChoosesPropagators) {
  std::string parent = std::string("00-") + kTraceHex + "-" + kSpanHex + "-01";
  std::string jaeger = "abc:1f:0:1";
  struct Case {
    // A comma-separated list. Empty items are skipped, and if nothing remains the default of trace
    // context plus baggage applies. Naming "w3c" alone therefore leaves baggage out.
    std::string setting;
    std::vector<std::string> fields;
  } cases[] = {
      {"", {"traceparent", "tracestate", "baggage"}},
      {",,", {"traceparent", "tracestate", "baggage"}},
      {",w3c,", {"traceparent", "tracestate"}},
      {"jaeger", {"uber-trace-id"}},
      {"jaeger,w3c", {"uber-trace-id", "traceparent", "tracestate"}},
      {"w3c,jaeger", {"traceparent", "tracestate", "uber-trace-id"}},
  };
  for (const Case& c : cases) {
    auto p = NewTextMapPropagator(c.setting);
    ASSERT_TRUE(p) << c.setting;
    // The order of the setting is kept, which matters because later propagators override earlier
    // ones on extraction.
    EXPECT_EQ((*p)->Fields(), c.fields) << c.setting;
  }
  // Names are compared exactly: neither letter case nor a leading blank is forgiven. One unknown
  // name refuses the whole setting, even next to a known one.
  for (auto [setting, name] : {std::pair<std::string, std::string>{"w3c,b3", "b3"}, {"W3C", "W3C"},
                               {" w3c", " w3c"}, {"w3c,baggage", "baggage"}}) {
    auto p = NewTextMapPropagator(setting);
    ASSERT_FALSE(p) << setting;
    // The message quotes the offending item and not the full setting, with its blank intact.
    EXPECT_EQ(p.error().Text(), "unsupported OpenTelemetry propagator: \"" + name + "\"");
  }

  // Several: each extracts in turn, so the last one that finds a parent wins.
  auto both = *NewTextMapPropagator("w3c,jaeger");
  SpanContext sc = Extracted(*both, Headers({{"traceparent", parent}, {"uber-trace-id", jaeger}}));
  // Both headers are present and Jaeger runs second, so its span ID 1f, padded to 16 digits,
  // replaces the W3C one.
  EXPECT_EQ(sc.SpanIDHex(), "000000000000001f");
  // With no Jaeger header the second propagator must hand on the context it was given, or the W3C
  // parent would be lost.
  sc = Extracted(*both, Headers({{"traceparent", parent}}));
  EXPECT_EQ(sc.SpanIDHex(), kSpanHex);
  // And each injects.
  core::HttpHeader out;
  HeaderCarrier carrier(out);
  both->Inject(WithSpan(true), carrier);
  EXPECT_TRUE(out.Has("traceparent"));
  EXPECT_TRUE(out.Has("uber-trace-id"));
}

TEST(TextMapPropagatorTest, GlobalPropagatorIsNoopUntilSet) {
  core::HttpHeader out;
  HeaderCarrier carrier(out);
  GlobalPropagator()->Inject(WithSpan(true), carrier);
  // The same header is used for both halves of the test, so it has to be empty here for the later
  // check to prove anything.
  EXPECT_TRUE(out.empty());
  SetGlobalPropagator(NewTraceContextPropagator());
  GlobalPropagator()->Inject(WithSpan(true), carrier);
  EXPECT_TRUE(out.Has("traceparent"));
  // The global outlives this test, so the propagator set above is taken out again.
  SetGlobalPropagator(nullptr);
}

}  // namespace
}  // namespace backend::tracing
