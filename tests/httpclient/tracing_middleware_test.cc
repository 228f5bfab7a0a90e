// The tracing stage of the client chain: the client span of each request
// with the events the libcurl transport reports, its place first in the
// default chain, and the trace context in the headers a loopback server
// receives. Spans are collected from a recording provider.
#include "backend/httpclient/tracing_middleware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "backend/httpclient/contextual_middleware.h"
#include "backend/httpclient/factory.h"
#include "backend/tracing/propagation.h"
#include "backend/tracing/sdk.h"
#include "httpclient/must.h"
#include "httpclient/recording_server.h"
#include "httpclient/socket_server.h"

namespace backend::httpclient {
namespace {

using testing_support::ClosedPort;
using testing_support::RecordingServer;
using testing_support::SocketServer;

class Collect final : public tracing::SpanProcessor {
 public:
  void OnEnd(std::unique_ptr<tracing::SpanData> s) override {
    std::lock_guard<std::mutex> lock(mu_);
    spans_.push_back(std::move(s));
  }
  core::Status Shutdown(std::chrono::steady_clock::time_point) override { return {}; }
  // The spans ended so far named `name`, oldest first.
  std::vector<tracing::SpanData> Named(std::string_view name) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<tracing::SpanData> out;
    for (const auto& s : spans_)
      if (s->name == name) out.push_back(*s);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<tracing::SpanData>> spans_;
};

// A recording provider and the W3C propagator, as the tracing set-up leaves
// them; the process-wide state is put back afterwards.
struct Traced {
  std::shared_ptr<Collect> collect = std::make_shared<Collect>();
  std::shared_ptr<tracing::SdkTracerProvider> provider;
  std::shared_ptr<tracing::Tracer> tracer;
  Traced() {
    tracing::SdkTracerProviderOptions o;
    o.processor = collect;
    provider = std::make_shared<tracing::SdkTracerProvider>(std::move(o));
    tracer = provider->GetTracer("httpclient-test");
    tracing::SetGlobalPropagator(tracing::NewTraceContextPropagator());
  }
  ~Traced() {
    tracing::SetGlobalPropagator(nullptr);
    tracing::SetDefaultTracer(nullptr);
  }
};

std::string Text(const tracing::AttributeValue* v) {
  if (v == nullptr) return "<absent>";
  if (auto* s = std::get_if<std::string>(v)) return *s;
  if (auto* i = std::get_if<int64_t>(v)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(v)) return *b ? "true" : "false";
  return "?";
}

std::vector<std::string> EventNames(const tracing::SpanData& s) {
  std::vector<std::string> out;
  for (const tracing::SpanEvent& e : s.events) out.push_back(e.name);
  return out;
}

// The value of `key` on the first event named `event`.
std::string EventAttr(const tracing::SpanData& s, std::string_view event, std::string_view key) {
  for (const tracing::SpanEvent& e : s.events) {
    if (e.name != event) continue;
    for (const tracing::Attribute& a : e.attributes)
      if (a.key == key) return Text(&a.value);
  }
  return "<absent>";
}

std::string Traceparent(const tracing::SpanContext& sc) {
  return "00-" + sc.TraceIDHex() + "-" + sc.SpanIDHex() + (sc.sampled ? "-01" : "-00");
}

using testing_support::MustGet;

// The default chain of a client built from an empty record: the tracing stage
// is outermost, so the contextual stages see the client span and its
// trace context; the default tracer is the one of the moment the client was
// built; the server receives the client span's traceparent; the transport's
// events of a new and of a reused connection land on the span.
TEST(TracingMiddlewareTest, DefaultChainTracesFirstOverTheRealTransport) {
  Traced t;
  RecordingServer server(/*keep_alive=*/true);
  tracing::SetDefaultTracer(t.tracer);
  Options opts;
  opts.Labels = {{"datasource", "korimo"}};
  opts.BasicAuth = BasicAuthOptions{"u", "p"};
  auto client = New(opts);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  // Spans of a tracer installed later do not reach this client.
  Traced later;
  tracing::SetDefaultTracer(later.tracer);

  struct Seen {
    tracing::SpanContext active;
    std::string traceparent;
    bool auth = false;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  auto observe = NamedMiddlewareFunc("observe", [&](const Options&, std::shared_ptr<RoundTripper> next) {
    return std::make_shared<RoundTripperFunc>([&, next](const Request& req) {
      {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back({tracing::SpanFromContext(req.context)->GetSpanContext(), req.header.Get("Traceparent"),
                        req.header.Has("Authorization")});
      }
      return next->RoundTrip(req);
    });
  });

  auto [parent_ctx, parent] = t.tracer->Start(core::Context::Background(), "sdk.queryData");
  core::Context ctx = WithContextualMiddleware(parent_ctx, {observe});
  const std::string url = server.Url() + "/items?x=1";
  for (int i = 0; i < 2; ++i) {
    Request req = MustGet(url, ctx);
    req.header.Set("Accept-Encoding", "identity");  // a declared length comes back
    auto resp = (*client)->Do(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_FALSE(req.header.Has("Traceparent"));  // the caller's request is left alone
  }
  parent->End();

  std::vector<tracing::SpanData> spans = t.collect->Named("HTTP Outgoing Request");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_TRUE(later.collect->Named("HTTP Outgoing Request").empty());
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(seen.size(), 2u);
  for (size_t i = 0; i < spans.size(); ++i) {
    SCOPED_TRACE(i);
    const tracing::SpanData& s = spans[i];
    EXPECT_EQ(s.kind, tracing::SpanKind::kClient);
    EXPECT_EQ(s.context.trace_id, parent->GetSpanContext().trace_id);
    EXPECT_EQ(s.parent_span_id, parent->GetSpanContext().span_id);
    EXPECT_EQ(s.status, tracing::StatusCode::kUnset);
    EXPECT_EQ(Text(s.FindAttribute("http.url")), url);
    EXPECT_EQ(Text(s.FindAttribute("http.method")), "GET");
    EXPECT_EQ(Text(s.FindAttribute("http.status_code")), "200");
    EXPECT_EQ(Text(s.FindAttribute("http.content_length")), "2");
    EXPECT_EQ(Text(s.FindAttribute("datasource")), "korimo");

    EXPECT_EQ(requests[i].Header("traceparent"), Traceparent(s.context));
    EXPECT_EQ(requests[i].Header("Authorization"), "Basic dTpw");
    EXPECT_EQ(seen[i].active.span_id, s.context.span_id);
    EXPECT_EQ(seen[i].traceparent, Traceparent(s.context));
    EXPECT_TRUE(seen[i].auth);

    std::vector<std::string> names = EventNames(s);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "http.getconn.start");
    EXPECT_EQ(names.back(), "http.receive.done");
    EXPECT_EQ(EventAttr(s, "http.getconn.start", "net.host.name"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(EventAttr(s, "http.getconn.done", "http.remote"), "127.0.0.1:" + std::to_string(server.port()));
    const std::string connect = "http.connect.127.0.0.1:" + std::to_string(server.port()) + ".start";
    const bool reused = i == 1;
    EXPECT_EQ(EventAttr(s, "http.getconn.done", "http.conn.reused"), reused ? "true" : "false");
    EXPECT_EQ(std::count(names.begin(), names.end(), connect), reused ? 0 : 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "http.send.start"), 1);
    for (size_t e = 1; e < s.events.size(); ++e) {
      EXPECT_LE(s.events[e - 1].time_unix_nano, s.events[e].time_unix_nano) << names[e];
    }
  }
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
}

// What the span says of a response or a failure, with the tracer handed to
// the middleware.
TEST(TracingMiddlewareTest, StatusOfResponsesAndFailures) {
  Traced t;
  RecordingServer server;
  server.SetHandler([](const testing_support::RecordedRequest& r, httplib::Response& res) {
    res.status = r.path == "/missing" ? 404 : 200;
    res.set_content("not here", "text/plain");
  });
  Options opts;
  opts.Middlewares = std::vector<MiddlewarePtr>{TracingMiddleware(t.tracer)};
  auto client = New(opts);
  ASSERT_TRUE(client.has_value());
  const std::string refused = "127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    std::string url;
    tracing::StatusCode status;
    std::string description, status_code;
    std::string last_event;
    std::string dns_addrs;  // an IP address is not looked up
  } cases[] = {
      {server.Url() + "/ok", tracing::StatusCode::kUnset, "", "200", "http.receive.done", "<absent>"},
      {"http://localhost:" + std::to_string(server.port()) + "/ok", tracing::StatusCode::kUnset, "", "200",
       "http.receive.done", "127.0.0.1"},
      {server.Url() + "/missing", tracing::StatusCode::kError, "error with HTTP status code 404", "404",
       "http.receive.done", "<absent>"},
      {"http://" + refused + "/x", tracing::StatusCode::kError, "request failed", "<absent>", "exception",
       "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = (*client)->Do(MustGet(c.url, core::Context::Background()));
    EXPECT_EQ(resp.has_value(), c.status_code != "<absent>");
    std::vector<tracing::SpanData> spans = t.collect->Named("HTTP Outgoing Request");
    ASSERT_FALSE(spans.empty());
    const tracing::SpanData& s = spans.back();
    EXPECT_FALSE(s.HasParent());
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.status_description, c.description);
    EXPECT_EQ(Text(s.FindAttribute("http.status_code")), c.status_code);
    EXPECT_EQ(Text(s.FindAttribute("http.url")), c.url);
    ASSERT_FALSE(s.events.empty());
    EXPECT_EQ(s.events.back().name, c.last_event);
    EXPECT_EQ(EventAttr(s, "http.dns.done", "http.dns.addrs"), c.dns_addrs);
    if (c.dns_addrs != "<absent>") {
      EXPECT_EQ(EventAttr(s, "http.dns.start", "net.host.name"), "localhost");
    }
    if (!resp) {
      const std::string done = "http.connect." + refused + ".done";
      // The span sees the transport's error; the client adds the method and URL.
      const std::string message = EventAttr(s, "exception", "exception.message");
      EXPECT_EQ(message, "dial tcp " + refused + ": connect: connection refused");
      EXPECT_EQ(EventAttr(s, done, "http.connect." + refused + ".error"), message);
      EXPECT_EQ(EventAttr(s, done, "http.conn.done.addr"), refused);
      const std::vector<std::string> names = EventNames(s);
      EXPECT_EQ(std::count(names.begin(), names.end(), "http.send.start"), 0);
    }
  }
}

// Interim answers: a request that asks for "100-continue" waits for it, and
// an early-hints answer before the final one is recorded with its headers.
TEST(TracingMiddlewareTest, InterimAnswersBecomeEvents) {
  Traced t;
  SocketServer server([](int fd) {
    std::string headers = SocketServer::ReadHeaders(fd);
    const bool expect = !SocketServer::HeaderValue("\r\n" + headers, "Expect").empty();
    if (expect) SocketServer::Write(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    SocketServer::ReadBytes(fd, std::stoul(SocketServer::HeaderValue("\r\n" + headers, "Content-Length")));
    SocketServer::Write(fd,
                        "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  Options opts;
  opts.Middlewares = std::vector<MiddlewarePtr>{TracingMiddleware(t.tracer)};
  auto client = New(opts);
  ASSERT_TRUE(client.has_value());
  struct Case {
    bool expect_continue;
    std::vector<std::string> interim_events;
  } cases[] = {
      {true, {"GOT 100 - Wait", "GOT 100 - Continue", "GOT 1xx"}},
      {false, {"GOT 1xx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect_continue);
    auto req = NewRequest(core::Context::Background(), "POST", server.Url() + "/upload", std::string("data"));
    ASSERT_TRUE(req.has_value());
    if (c.expect_continue) req->header.Set("Expect", "100-continue");
    auto resp = (*client)->Do(*req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->body, "ok");
    const std::vector<tracing::SpanData> spans = t.collect->Named("HTTP Outgoing Request");
    ASSERT_FALSE(spans.empty());
    const tracing::SpanData& s = spans.back();
    std::vector<std::string> interim;
    for (const std::string& name : EventNames(s))
      if (name.rfind("GOT ", 0) == 0) interim.push_back(name);
    EXPECT_EQ(interim, c.interim_events);
    EXPECT_EQ(EventAttr(s, "GOT 1xx", "http.status"), "103");
    EXPECT_EQ(EventAttr(s, "GOT 1xx", "http.mime"), "map[Link:[</a.css>; rel=preload]]");
    EXPECT_EQ(Text(s.FindAttribute("http.status_code")), "200");
  }
}

// Without a tracing set-up nothing is recorded and no trace context is
// written, not even the one the call came in with.
TEST(TracingMiddlewareTest, TracingOffWritesNoTraceContext) {
  RecordingServer server;
  auto client = New(Options{});
  ASSERT_TRUE(client.has_value());
  tracing::SpanContext remote;
  remote.trace_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  remote.span_id = {1, 2, 3, 4, 5, 6, 7, 8};
  remote.sampled = true;
  remote.remote = true;
  remote.trace_state = "vendor=1";
  for (const core::Context& ctx : {core::Context::Background(),
                                   tracing::ContextWithRemoteSpanContext(core::Context::Background(), remote)}) {
    ASSERT_TRUE((*client)->Do(MustGet(server.Url() + "/", ctx)).has_value());
  }
  for (const auto& r : server.Requests()) {
    EXPECT_FALSE(r.HasHeader("traceparent"));
    EXPECT_FALSE(r.HasHeader("tracestate"));
  }
}

}  // namespace
}  // namespace backend::httpclient
