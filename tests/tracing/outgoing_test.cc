// The client span of outgoing requests: attributes, status rules, injected
// trace context and the client-trace events.
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "backend/tracing/curl_client_trace.h"
#include "backend/tracing/outgoing.h"
#include "backend/tracing/propagation.h"
#include "backend/tracing/sdk.h"

namespace backend::tracing {
namespace {

class Collect final : public SpanProcessor {
 public:
  void OnEnd(std::unique_ptr<SpanData> s) override { spans.push_back(std::move(s)); }
  core::Status Shutdown(std::chrono::steady_clock::time_point) override { return {}; }
  std::vector<std::unique_ptr<SpanData>> spans;
};

struct Fixture {
  std::shared_ptr<Collect> collect = std::make_shared<Collect>();
  std::shared_ptr<SdkTracerProvider> provider;
  std::shared_ptr<Tracer> tracer;
  Fixture() {
    SdkTracerProviderOptions o;
    o.processor = collect;
    provider = std::make_shared<SdkTracerProvider>(std::move(o));
    tracer = provider->GetTracer("http");
    SetGlobalPropagator(NewTraceContextPropagator());
  }
  ~Fixture() { SetGlobalPropagator(nullptr); }
};

std::string AttrText(const SpanData& s, std::string_view key) {
  const AttributeValue* v = s.FindAttribute(key);
  if (v == nullptr) return "<absent>";
  if (auto* str = std::get_if<std::string>(v)) return *str;
  if (auto* i = std::get_if<int64_t>(v)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(v)) return *b ? "true" : "false";
  return "?";
}

TEST(OutgoingRequestTest, SpanAttributesAndStatus) {
  core::Error refused = core::Error("dial tcp 127.0.0.1:1: connect: connection refused");
  struct Case {
    OutgoingResult result;
    StatusCode status;
    std::string description, status_code, content_length;
  } cases[] = {
      {{"http://api/x", "GET", nullptr, 200, 512}, StatusCode::kUnset, "", "200", "512"},
      {{"http://api/x", "GET", nullptr, 399, 0}, StatusCode::kUnset, "", "399", "<absent>"},
      {{"http://api/x", "POST", nullptr, 400, -1}, StatusCode::kError, "error with HTTP status code 400", "400",
       "<absent>"},
      {{"http://api/x", "GET", &refused, 0, -1}, StatusCode::kError, "request failed", "<absent>", "<absent>"},
  };
  for (const Case& c : cases) {
    Fixture f;
    core::HttpHeader headers;
    OutgoingRequest out = StartOutgoingRequest(*f.tracer, core::Context::Background(),
                                               {{"datasource", "korimo"}}, headers);
    EXPECT_EQ(SpanFromContext(out.context), out.span);
    FinishOutgoingRequest(*out.span, c.result);
    ASSERT_EQ(f.collect->spans.size(), 1u);
    const SpanData& s = *f.collect->spans[0];
    EXPECT_EQ(s.name, "HTTP Outgoing Request");
    EXPECT_EQ(s.kind, SpanKind::kClient);
    EXPECT_EQ(s.status, c.status) << c.result.status_code;
    EXPECT_EQ(s.status_description, c.description);
    EXPECT_EQ(AttrText(s, "http.status_code"), c.status_code);
    EXPECT_EQ(AttrText(s, "http.content_length"), c.content_length);
    EXPECT_EQ(AttrText(s, "http.method"), std::string(c.result.method));
    EXPECT_EQ(AttrText(s, "datasource"), "korimo");
    EXPECT_EQ(s.events.size(), c.result.error ? 1u : 0u);
  }
}

TEST(OutgoingRequestTest, InjectsTheClientSpanIntoTheHeadersAndHidesCredentials) {
  Fixture f;
  auto [parent_ctx, parent] = f.tracer->Start(core::Context::Background(), "sdk.queryData");
  core::HttpHeader headers;
  OutgoingRequest out = StartOutgoingRequest(*f.tracer, parent_ctx, {}, headers);
  SpanContext sc = out.span->GetSpanContext();
  EXPECT_EQ(headers.Get("traceparent"), "00-" + sc.TraceIDHex() + "-" + sc.SpanIDHex() + "-01");
  EXPECT_EQ(sc.TraceIDHex(), parent->GetSpanContext().TraceIDHex());
  FinishOutgoingRequest(*out.span, {"https://user:pa%40ss@api.example/v1/x?q=1", "GET", nullptr, 200, -1});
  ASSERT_EQ(f.collect->spans.size(), 1u);
  EXPECT_EQ(AttrText(*f.collect->spans[0], "http.url"), "https://api.example/v1/x?q=1");
  EXPECT_EQ(f.collect->spans[0]->parent_span_id, parent->GetSpanContext().span_id);
}

std::vector<std::string> EventNames(const SpanData& s) {
  std::vector<std::string> out;
  for (const SpanEvent& e : s.events) out.push_back(e.name);
  return out;
}

TEST(ClientTraceTest, EventsOfFreshReusedAndFailedConnections) {
  using Stage = ClientTrace::Stage;
  using std::chrono::milliseconds;
  ClientTrace fresh;
  fresh.start = std::chrono::system_clock::now();
  fresh.host_port = "api.example:443";
  fresh.remote_addr = "10.0.0.1:443";
  fresh.local_addr = "10.0.0.2:50000";
  fresh.dns_addrs = {"10.0.0.1", "10.0.0.9"};
  fresh.tls = true;
  fresh.dns_done = milliseconds(1);
  fresh.connect_done = milliseconds(2);
  fresh.tls_done = milliseconds(3);
  fresh.headers_written = milliseconds(4);
  fresh.request_written = milliseconds(4);
  fresh.first_byte = milliseconds(6);
  fresh.done = milliseconds(7);

  ClientTrace reused = fresh;
  reused.reused = true;
  reused.was_idle = true;
  reused.idle_time = milliseconds(1500);
  reused.interim = {{100, ""}, {103, "map[Link:[</a.css>; rel=preload]]"}};
  reused.waited_for_continue = true;

  ClientTrace failed = fresh;
  failed.connect_done = milliseconds(2);
  failed.tls_done.reset();
  failed.headers_written.reset();
  failed.failed = Stage::kConnect;
  failed.error = "connect: connection refused";

  struct Case {
    const ClientTrace* trace;
    std::vector<std::string> names;
  } cases[] = {
      {&fresh,
       {"http.getconn.start", "http.dns.start", "http.dns.done", "http.connect.10.0.0.1:443.start",
        "http.connect.10.0.0.1:443.done", "http.tls.start", "http.tls.done", "http.getconn.done",
        "http.send.start", "http.send.done", "http.receive.start", "http.receive.done"}},
      {&reused,
       {"http.getconn.start", "http.getconn.done", "http.send.start", "GOT 100 - Wait", "http.send.done",
        "GOT 100 - Continue", "GOT 1xx", "http.receive.start", "http.receive.done"}},
      {&failed,
       {"http.getconn.start", "http.dns.start", "http.dns.done", "http.connect.10.0.0.1:443.start",
        "http.connect.10.0.0.1:443.done"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto [ctx, span] = f.tracer->Start(core::Context::Background(), "HTTP Outgoing Request");
    RecordClientTraceEvents(*span, *c.trace);
    span->End();
    const SpanData& s = *f.collect->spans[0];
    EXPECT_EQ(EventNames(s), c.names);
    for (size_t i = 1; i < s.events.size(); ++i) EXPECT_LE(s.events[i - 1].time_unix_nano, s.events[i].time_unix_nano);
    auto attr = [&](std::string_view event, std::string_view key) -> std::string {
      for (const SpanEvent& e : s.events) {
        if (e.name != event) continue;
        for (const Attribute& a : e.attributes) {
          if (a.key != key) continue;
          if (auto* str = std::get_if<std::string>(&a.value)) return *str;
          if (auto* b = std::get_if<bool>(&a.value)) return *b ? "true" : "false";
        }
      }
      return "<absent>";
    };
    if (c.trace == &fresh) {
      EXPECT_EQ(attr("http.dns.done", "http.dns.addrs"), "10.0.0.1,10.0.0.9");
      EXPECT_EQ(attr("http.getconn.done", "http.conn.reused"), "false");
      EXPECT_EQ(attr("http.getconn.done", "http.conn.idletime"), "<absent>");
      EXPECT_EQ(attr("http.getconn.start", "net.host.name"), "api.example:443");
      EXPECT_EQ(attr("http.dns.start", "net.host.name"), "api.example");
    } else if (c.trace == &reused) {
      EXPECT_EQ(attr("http.getconn.done", "http.conn.reused"), "true");
      EXPECT_EQ(attr("http.getconn.done", "http.conn.idletime"), "1.5s");
      EXPECT_EQ(attr("GOT 1xx", "http.mime"), "map[Link:[</a.css>; rel=preload]]");
    } else {
      EXPECT_EQ(attr("http.connect.10.0.0.1:443.done", "http.connect.10.0.0.1:443.error"),
                "connect: connection refused");
    }
  }
}

TEST(ClientTraceTest, ObserverInTheRequestContextRecordsOnTheClientSpan) {
  Fixture f;
  core::HttpHeader headers;
  OutgoingRequest out = StartOutgoingRequest(*f.tracer, core::Context::Background(), {}, headers);
  const ClientTraceObserver* observer = ClientTraceObserverFromContext(out.context);
  ASSERT_NE(observer, nullptr);
  ClientTrace t;
  t.start = std::chrono::system_clock::now();
  t.reused = true;
  (*observer)(t);
  FinishOutgoingRequest(*out.span, {"http://x/", "GET", nullptr, 200, -1});
  EXPECT_EQ(EventNames(*f.collect->spans[0]),
            (std::vector<std::string>{"http.getconn.start", "http.getconn.done"}));
  EXPECT_EQ(ClientTraceObserverFromContext(core::Context::Background()), nullptr);
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

TEST(ClientTraceTest, ReadFromRealLibcurlTransfers) {
  httplib::Server server;
  server.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread th([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  CURL* h = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  struct Run {
    ClientTrace trace;
    CURLcode rc;
  };
  auto run = [&] {
    auto start = std::chrono::system_clock::now();
    CURLcode rc = curl_easy_perform(h);
    return Run{ClientTraceFromCurl(h, start, "127.0.0.1:" + std::to_string(port), rc,
                                   rc == CURLE_OK ? "" : curl_easy_strerror(rc)),
               rc};
  };
  Run fresh = run();
  // Reuses the connection and closes it afterwards, so that the server can stop at once.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  Run reused = run();
  server.stop();
  th.join();
  Run refused = run();
  curl_easy_cleanup(h);

  ASSERT_EQ(fresh.rc, CURLE_OK);
  EXPECT_FALSE(fresh.trace.reused);
  EXPECT_EQ(fresh.trace.remote_addr, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(fresh.trace.local_addr.rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(fresh.trace.connect_done);
  EXPECT_TRUE(fresh.trace.first_byte);
  EXPECT_FALSE(fresh.trace.tls);
  ASSERT_EQ(reused.rc, CURLE_OK);
  EXPECT_TRUE(reused.trace.reused);
  EXPECT_FALSE(reused.trace.connect_done);
  EXPECT_EQ(refused.rc, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(refused.trace.failed, ClientTrace::Stage::kConnect);
  EXPECT_FALSE(refused.trace.error.empty());

  // Each becomes the events of a span, in stage order.
  for (const Run* r : {&fresh, &reused, &refused}) {
    Fixture f;
    auto [ctx, span] = f.tracer->Start(core::Context::Background(), "HTTP Outgoing Request");
    RecordClientTraceEvents(*span, r->trace);
    span->End();
    std::vector<std::string> names = EventNames(*f.collect->spans[0]);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "http.getconn.start");
    if (r == &refused) {
      EXPECT_EQ(names.back(), "http.connect." + r->trace.remote_addr + ".done");
    } else {
      EXPECT_EQ(names.back(), "http.receive.done");
    }
    if (r == &reused) {
      EXPECT_EQ(std::count(names.begin(), names.end(), "http.dns.start"), 0);
    }
  }
}

}  // namespace
}  // namespace backend::tracing
