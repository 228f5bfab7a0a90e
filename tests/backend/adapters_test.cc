// The service adapters over a real in-process gRPC server: the wrappers'
// status and source rules (seen in the request log and the request counter),
// the fault boundary, context values and forwarded headers.
#include "backend/adapters.h"

#include <atomic>
#include <latch>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "backend/callcontext.h"
#include "backend/callkeys/tenant.h"
#include "backend/errorsource.h"
#include "backend/forwardedheaders.h"
#include "backend/httpclient/contextual_middleware.h"
#include "backend/instancemgmt/instancemgmt.h"
#include "backend/metrics/defaults.h"
#include "backend/serve.h"
#include "core/json.h"
#include "data/frame.h"

namespace backend {
namespace {

// The headers that a request sent with `ctx` carries when it reaches the
// transport of a client whose options set ForwardHTTPHeaders to `forward`.
core::HttpHeader SentHeaders(const core::Context& ctx, bool forward = true,
                             core::HttpHeader own = {}) {
  // No network is involved: the middleware under test wraps a transport that stores the headers it
  // is handed in `seen` and answers with an empty response. What comes back is therefore what
  // would have gone out on the wire.
  httpclient::Options opts;
  opts.ForwardHTTPHeaders = forward;
  core::HttpHeader seen;
  auto transport = std::make_shared<httpclient::RoundTripperFunc>(
      [&](const httpclient::Request& r) -> core::Result<httpclient::Response> {
        seen = r.header;
        return httpclient::Response{};
      });
  httpclient::Request req;
  req.context = ctx;
  // Set before the middleware runs, like headers that a plugin puts on its own request, so a test
  // can see which side wins when the same name is also forwarded.
  req.header = std::move(own);
  EXPECT_TRUE(httpclient::ContextualMiddleware()->CreateMiddleware(opts, transport)->RoundTrip(req));
  return seen;
}

// A handler whose answers each test scripts.
class ScriptedHandler final : public QueryDataHandler,
                              public CheckHealthHandler,
                              public CallResourceHandler {
 public:
  // A test must assign the function for an operation before calling it, since an empty
  // `std::function` throws when invoked. gRPC runs the functions on its own threads, so they are
  // replaced between calls, not during one, and what they capture by reference must outlive the
  // call.
  std::function<HandlerResult<QueryDataResponse>(const core::Context&, const QueryDataRequest&)> query;
  std::function<HandlerResult<CheckHealthResult>(const core::Context&, const CheckHealthRequest&)> health;
  std::function<core::Status(const core::Context&, const CallResourceRequest&,
                             CallResourceResponseSender&)>
      resource;

  HandlerResult<QueryDataResponse> QueryData(const core::Context& c, const QueryDataRequest& r) override {
    return query(c, r);
  }
  HandlerResult<CheckHealthResult> CheckHealth(const core::Context& c, const CheckHealthRequest& r) override {
    return health(c, r);
  }
  core::Status CallResource(const core::Context& c, const CallResourceRequest& r,
                            CallResourceResponseSender& s) override {
    return resource(c, r, s);
  }
};

// A stream handler that fails every call the way the automatic manager does
// for an instance without stream operations.
class NoStreams final : public StreamHandler {
 public:
  HandlerResult<SubscribeStreamResponse> SubscribeStream(const core::Context&,
                                                         const SubscribeStreamRequest&) override {
    return instancemgmt::ErrUnimplemented();
  }
  HandlerResult<PublishStreamResponse> PublishStream(const core::Context&,
                                                     const PublishStreamRequest&) override {
    return instancemgmt::ErrUnimplemented();
  }
  core::Status RunStream(const core::Context&, const RunStreamRequest&, StreamSender&) override {
    // This operation returns a plain status where the two above return a result, so the error has
    // to be wrapped explicitly.
    return core::Fail(instancemgmt::ErrUnimplemented());
  }
};

// Puts the adapters behind real gRPC servers reached through in-process channels. Calls pass
// through serialization and the request wrappers, and a test observes the reply, the log lines in
// `sink_` and the request counter. Everything is rebuilt for each test, so the log starts without
// records of earlier tests.
class AdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = std::make_shared<ScriptedHandler>();
    // The adapters log through `logger_` into this sink, which keeps the lines in memory so that
    // tests can search them after a call.
    sink_ = std::make_shared<log::StringSink>();
    log::LoggerOptions lo;
    lo.sink = sink_;
    logger_ = log::NewWithOptions(lo);
    data_ = std::make_unique<DataSDKAdapter>(handler_, logger_);
    diag_ = std::make_unique<DiagnosticsSDKAdapter>(
        [] { return core::Result<std::string>("# metrics\n"); }, handler_, logger_);
    diag_no_health_ = std::make_unique<DiagnosticsSDKAdapter>(
        [] { return core::Result<std::string>(""); }, nullptr, logger_);
    resource_ = std::make_unique<ResourceSDKAdapter>(handler_, logger_);
    stream_ = std::make_unique<StreamSDKAdapter>(std::make_shared<NoStreams>(), logger_);

    grpc::ServerBuilder b;
    // Applies the production server settings with their defaults, which is what the message size
    // test at the end relies on.
    ApplyServerOptions(b, GRPCSettings{});
    // The builder takes raw pointers and no ownership, so the adapters must stay alive for as long
    // as the server does.
    b.RegisterService(data_.get());
    b.RegisterService(diag_.get());
    b.RegisterService(resource_.get());
    b.RegisterService(stream_.get());
    server_ = b.BuildAndStart();
    grpc::ChannelArguments args;
    // -1 lifts the limit on the sending side, so that an oversized request is turned away by the
    // server's receive limit and not by the client.
    args.SetMaxSendMessageSize(-1);
    channel_ = server_->InProcessChannel(args);

    // A second server without a health handler.
    grpc::ServerBuilder b2;
    // Both diagnostics adapters implement the same gRPC service, so the variant without a health
    // handler needs a server of its own.
    b2.RegisterService(diag_no_health_.get());
    server2_ = b2.BuildAndStart();
  }
  void TearDown() override {
    // Stops the servers and waits for running calls while the handler and the adapters still
    // exist.
    server_->Shutdown();
    server2_->Shutdown();
  }

  // Its values come back in later checks: the plugin id, data source name and uid, and user name
  // should appear in the request record, and the uid in the handler's context.
  static pluginv2::PluginContext WireContext() {
    pluginv2::PluginContext pc;
    pc.set_pluginid("test-plugin");
    pc.set_orgid(1);
    auto* ds = pc.mutable_datasourceinstancesettings();
    ds->set_id(9);
    ds->set_uid("ds-uid");
    ds->set_name("DS");
    pc.mutable_user()->set_name("Ann");
    return pc;
  }
  // Adds one query per ref id, in the given order. The start of the time range is left unset and
  // so reads as 0, which makes the range 0 to 1000 ms.
  static pluginv2::QueryDataRequest QueryRequest(std::initializer_list<const char*> refs) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = WireContext();
    for (const char* r : refs) {
      auto* q = req.add_queries();
      q->set_refid(r);
      q->mutable_timerange()->set_toepochms(1000);
    }
    return req;
  }

  grpc::Status Query(const pluginv2::QueryDataRequest& req, pluginv2::QueryDataResponse* resp,
                     std::multimap<std::string, std::string> md = {}) {
    // A client context serves a single call, so a new one is made each time. gRPC requires
    // metadata keys in lower case, which the keys passed by the tests respect.
    grpc::ClientContext cc;
    for (const auto& [k, v] : md) cc.AddMetadata(k, v);
    return pluginv2::Data::NewStub(channel_)->QueryData(&cc, req, resp);
  }

  // Returns an absolute reading. The counter does not belong to the fixture and may hold counts
  // from earlier tests, so tests take a reading before the call and compare the difference. The
  // labels go by position: endpoint, status, source.
  static double Count(std::string_view endpoint, std::string_view status, std::string_view source) {
    return metrics::RequestCounter().WithLabelValues({endpoint, status, source}).Value();
  }

  // The last request record of the log, parsed.
  core::json::Object LastRequestRecord() {
    // Searches from the newest line back, because a test may make several calls. Lines that are
    // not JSON objects, or that carry another message, are skipped.
    std::vector<std::string> lines = sink_->lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      core::Result<core::json::Value> v = core::json::Parse(*it);
      if (v && v->IsObject()) {
        const core::json::Value* msg = v->AsObject().Find("@message");
        if (msg && msg->AsString() == "Plugin Request Completed") return v->AsObject();
      }
    }
    // Marks the test as failed but lets it go on: the empty object makes the later member checks
    // report "<absent>" without reading through a null pointer.
    ADD_FAILURE() << "no request record";
    return {};
  }
  // A member that is missing or not a string gives "<absent>", so one comparison covers both the
  // value and its presence.
  static std::string Member(const core::json::Object& o, std::string_view key) {
    const core::json::Value* v = o.Find(key);
    return v && v->IsString() ? v->AsString() : std::string("<absent>");
  }

  std::shared_ptr<ScriptedHandler> handler_;
  std::shared_ptr<log::StringSink> sink_;
  log::LoggerPtr logger_;
  std::unique_ptr<DataSDKAdapter> data_;
  std::unique_ptr<DiagnosticsSDKAdapter> diag_, diag_no_health_;
  std::unique_ptr<ResourceSDKAdapter> resource_;
  std::unique_ptr<StreamSDKAdapter> stream_;
  // Declared after the adapters and therefore destroyed before them, as the servers hold raw
  // pointers to those services.
  std::unique_ptr<grpc::Server> server_, server2_;
  std::shared_ptr<grpc::Channel> channel_;
};

DataResponse ErrorResponse(core::Error e, ErrorSource source) {
  // `Status` keeps its default. Passing a default `ErrorSource()` makes an error without a source,
  // which the rules below treat differently from a downstream one.
  DataResponse r;
  r.Error = std::move(e);
  r.ErrorSource = std::move(source);
  return r;
}

TEST_F(AdaptersTest, QueryStatusAndSourceRules) {
  // `want_code` is what the caller of the RPC sees; the three strings are what the log and the
  // counter record. They are separate, since a call can end with OK and still count as an error.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, DataResponse>> responses;
    std::optional<core::Error> handler_error;
    grpc::StatusCode want_code;
    std::string want_status, want_source, want_level;
  };
  // An error inside an entry travels in an OK reply; the RPC itself fails just when the handler's
  // own error survives. One error that is not downstream is enough to blame the plugin, so
  // downstream plus unsourced gives "plugin". A cancellation outranks other errors and is logged
  // at debug level: found in an entry it counts as downstream, returned by the handler as plugin.
  const Case cases[] = {
      {"downstream and unsourced errors count as plugin",
       {{"A", ErrorResponse(core::Error("remote 500"), ErrorSource::Downstream())},
        {"B", ErrorResponse(core::Error("bad template"), ErrorSource())}},
       std::nullopt, grpc::StatusCode::OK, "error", "plugin", "error"},
      {"only downstream errors",
       {{"A", ErrorResponse(core::Error("remote 500"), ErrorSource::Downstream())}},
       std::nullopt, grpc::StatusCode::OK, "error", "downstream", "error"},
      {"a cancelled query",
       {{"A", ErrorResponse(core::Errorf("get: %w", core::ErrCanceled()), ErrorSource::Plugin())},
        {"B", ErrorResponse(core::Error("x"), ErrorSource())}},
       std::nullopt, grpc::StatusCode::OK, "cancelled", "downstream", "debug"},
      {"handler error dropped when an entry has an error",
       {{"A", ErrorResponse(core::Error("remote 500"), ErrorSource::Downstream())}},
       core::Error("handler failed"), grpc::StatusCode::OK, "error", "downstream", "error"},
      {"handler error kept when no entry has an error",
       {{"A", DataResponse{}}},
       core::Error("handler failed"), grpc::StatusCode::UNKNOWN, "error", "plugin", "error"},
      {"handler error with an empty response",
       {}, core::Error("handler failed"), grpc::StatusCode::UNKNOWN, "error", "plugin", "error"},
      {"handler error wrapping a downstream error",
       {}, core::Errorf("query: %w", DownstreamError(core::Error("token expired"))),
       grpc::StatusCode::UNKNOWN, "error", "downstream", "error"},
      {"handler cancellation",
       {{"A", DataResponse{}}}, core::ErrCanceled(), grpc::StatusCode::OK, "cancelled", "plugin",
       "debug"},
      {"all fine", {{"A", DataResponse{}}}, std::nullopt, grpc::StatusCode::OK, "ok", "plugin", "debug"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_->query = [&](const core::Context&, const QueryDataRequest&) {
      QueryDataResponse resp;
      for (const auto& [ref, r] : c.responses) resp.Responses[ref] = r;
      // A handler result can hold a response and an error at the same time. The cases need both,
      // to show which of the two the adapter keeps.
      HandlerResult<QueryDataResponse> out(std::move(resp));
      out.error = c.handler_error;
      return out;
    };
    double before = Count("queryData", c.want_status, c.want_source);
    pluginv2::QueryDataResponse resp;
    grpc::Status st = Query(QueryRequest({"A"}), &resp);
    EXPECT_EQ(st.error_code(), c.want_code) << st.error_message();
    if (c.want_code == grpc::StatusCode::OK) {
      EXPECT_EQ(resp.responses_size(), static_cast<int>(c.responses.size()));
    } else {
      // Safe to dereference, as the cases that expect a failed call are those with a handler
      // error. Its text must arrive without a prefix, the wrapping one included: "query: token
      // expired" stays whole.
      EXPECT_EQ(st.error_message(), c.handler_error->Text());
    }
    // A difference of exactly one shows that the call was counted once under these labels; a call
    // counted under another source would leave this reading unchanged.
    EXPECT_EQ(Count("queryData", c.want_status, c.want_source), before + 1);
    core::json::Object rec = LastRequestRecord();
    EXPECT_EQ(Member(rec, "@level"), c.want_level);
    EXPECT_EQ(Member(rec, "status"), c.want_status);
    EXPECT_EQ(Member(rec, "statusSource"), c.want_source);
    EXPECT_EQ(Member(rec, "endpoint"), "queryData");
  }
}

TEST_F(AdaptersTest, ResponseEntriesTravelWithStatuses) {
  handler_->query = [](const core::Context&, const QueryDataRequest&) {
    QueryDataResponse resp;
    resp.Responses["A"].Frames.push_back(std::make_shared<data::Frame>(
        "f", std::vector<data::Field>{data::NewField<double>("v", std::nullopt, {1, 2})}));
    resp.Responses["B"] = ErrorResponse(core::Error("remote said no"), ErrorSource::Downstream());
    // Set after the assignment above, which replaces the whole entry and would overwrite an
    // earlier status.
    resp.Responses["B"].Status = 404;
    return HandlerResult<QueryDataResponse>(std::move(resp));
  };
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(Query(QueryRequest({"A", "B"}), &resp).ok());
  // Entry "A" set no status and carries no error, so it arrives as 200, while the explicit 404 of
  // "B" is kept. The failed entry affects neither its neighbour nor the RPC.
  EXPECT_EQ(resp.responses().at("A").status(), 200);
  EXPECT_EQ(resp.responses().at("A").frames_size(), 1);
  EXPECT_EQ(resp.responses().at("B").status(), 404);
  EXPECT_EQ(resp.responses().at("B").error(), "remote said no");
  EXPECT_EQ(resp.responses().at("B").errorsource(), "downstream");
}

TEST_F(AdaptersTest, FaultFailsOnlyItsOwnCall) {
  std::latch faulting_started(1);
  // Runs on several server threads at once and picks its behaviour from the request's ref id, so
  // one handler serves both the faulting call and the ordinary ones.
  handler_->query = [&](const core::Context&, const QueryDataRequest& req) -> HandlerResult<QueryDataResponse> {
    if (req.Queries[0].RefID == "panic") {
      faulting_started.count_down();
      // Leaves the handler as an exception. The adapter has to catch it and turn it into a failed
      // status, since an exception escaping a thread would end the process.
      throw std::out_of_range("index 3 out of range");
    }
    QueryDataResponse resp;
    resp.Responses[req.Queries[0].RefID] = DataResponse{};
    return resp;
  };
  std::atomic<int> ok{0};
  std::vector<std::thread> others;
  // Eight ordinary calls run alongside the faulting one, each with its own response object and the
  // shared atomic tally for successes.
  for (int i = 0; i < 8; ++i) {
    others.emplace_back([&] {
      pluginv2::QueryDataResponse resp;
      if (Query(QueryRequest({"A"}), &resp).ok() && resp.responses().contains("A")) ++ok;
    });
  }
  pluginv2::QueryDataResponse resp;
  grpc::Status st = Query(QueryRequest({"panic"}), &resp);
  // The threads use locals of this test, so they are joined before any check; after that `ok` has
  // its final value.
  for (auto& t : others) t.join();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "panic triggered: index 3 out of range");
  EXPECT_EQ(ok.load(), 8);
  // The server goes on serving.
  EXPECT_TRUE(Query(QueryRequest({"A"}), &resp).ok());

  bool logged = false;
  for (const std::string& line : sink_->lines()) {
    // The message, the stack and the exception text must be on the same line, so that one log
    // record is enough to diagnose the fault. Records of the other calls may lie before or after
    // it.
    if (line.find("\"@message\":\"panic triggered\"") != std::string::npos &&
        line.find("\"stack\":") != std::string::npos &&
        line.find("index 3 out of range") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(AdaptersTest, MalformedRequestsAndMissingAnswersAreFaults) {
  handler_->query = [](const core::Context&, const QueryDataRequest&) {
    return HandlerResult<QueryDataResponse>();  // neither response nor error
  };
  pluginv2::QueryDataResponse resp;
  grpc::Status st = Query(QueryRequest({"A"}), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  // `rfind` with position 0 tests for a prefix. The rest of the message describes the particular
  // fault and is left open.
  EXPECT_EQ(st.error_message().rfind("panic triggered: ", 0), 0u) << st.error_message();

  pluginv2::QueryDataRequest no_context = QueryRequest({"A"});
  no_context.clear_plugincontext();
  st = Query(no_context, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message().rfind("panic triggered: ", 0), 0u) << st.error_message();
}

TEST_F(AdaptersTest, ContextValuesAndLogAttributes) {
  std::optional<core::Context> seen;
  handler_->query = [&](const core::Context& c, const QueryDataRequest& r) {
    // Copies the context out of the handler, so that its values can be examined on the test's
    // thread after the call has ended.
    seen = c;
    QueryDataResponse resp;
    resp.Responses["A"] = DataResponse{};
    return HandlerResult<QueryDataResponse>(std::move(resp));
  };
  // The three headers below cover the forwarding rules for queries: the "http_" prefix marks a
  // header to forward and is stripped, "authorization" is forwarded by its own name, and "Accept"
  // has no prefix and is held back.
  pluginv2::QueryDataRequest req = QueryRequest({"A"});
  (*req.mutable_headers())["http_X-Custom"] = "c";
  (*req.mutable_headers())["authorization"] = "Bearer host";
  (*req.mutable_headers())["Accept"] = "ignored";
  pluginv2::QueryDataResponse resp;
  // Tenant, trace parent and extra log parameters arrive as gRPC metadata and not in the message,
  // so they have to be read from the call itself.
  ASSERT_TRUE(Query(req, &resp,
                    {{"tenantid", "t1"},
                     {"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
                     {"loggerparamsctxmetadata", "panelID:::12"}})
                  .ok());
  ASSERT_TRUE(seen);
  EXPECT_EQ(EndpointFromContext(*seen), kEndpointQueryData);
  EXPECT_EQ(TenantIDFromContext(*seen), "t1");
  EXPECT_EQ(PluginConfigFromContext(*seen).DataSourceInstanceSettings->UID, "ds-uid");
  // Nothing has reported a downstream error yet, so the source stands at its starting value,
  // plugin.
  EXPECT_EQ(ErrorSourceFromContext(*seen), ErrorSource::Plugin());
  core::HttpHeader own;
  // The plugin's own value competes with the "Bearer host" that came with the request; the checks
  // below expect the plugin's value to be the single one sent.
  own.Set("Authorization", "Bearer own");
  core::HttpHeader fwd = SentHeaders(*seen, true, own);
  EXPECT_EQ(fwd.Get("X-Custom"), "c");
  EXPECT_EQ(fwd.Values("Authorization"), (std::vector<std::string>{"Bearer own"}));
  EXPECT_FALSE(fwd.Has("Accept"));
  // The forwarded headers are present in the context either way; a client has to opt in through
  // its options before they are added.
  EXPECT_EQ(SentHeaders(*seen, false), core::HttpHeader{});

  core::json::Object rec = LastRequestRecord();
  EXPECT_EQ(Member(rec, "pluginID"), "test-plugin");
  EXPECT_EQ(Member(rec, "dsName"), "DS");
  EXPECT_EQ(Member(rec, "dsUID"), "ds-uid");
  EXPECT_EQ(Member(rec, "uname"), "Ann");
  // The trace id is the second of the dash-separated parts of the `traceparent` value sent above.
  EXPECT_EQ(Member(rec, "traceID"), "0af7651916cd43dd8448eb211c80319c");
  // The metadata entry "panelID:::12" is split at ":::" into a log attribute's name and value.
  EXPECT_EQ(Member(rec, "panelID"), "12");
  // The time taken differs from run to run, so just its presence as a string is checked.
  EXPECT_NE(Member(rec, "duration"), "<absent>");
}

TEST(ForwardedHeadersTest, OutgoingHeadersWin) {
  core::HttpHeader forwarded;
  forwarded.Add("Authorization", "Bearer host");
  forwarded.Add("X-Custom", "a");
  forwarded.Add("X-Custom", "b");
  forwarded.Add("X-Empty", "e");
  core::HttpHeader outgoing;
  outgoing.Set("Authorization", "Bearer own");
  // An empty value does not count as the plugin having set the header, so the forwarded "e" is
  // still applied. It is appended, which leaves both "" and "e".
  outgoing.Set("X-Empty", "");
  ApplyForwardedHeaders(forwarded, outgoing);
  EXPECT_EQ(outgoing.Values("Authorization"), (std::vector<std::string>{"Bearer own"}));
  // A name the outgoing request lacks is copied with all its values, in their original order.
  EXPECT_EQ(outgoing.Values("X-Custom"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(outgoing.Values("X-Empty"), (std::vector<std::string>{"", "e"}));
  // With no headers to forward, the context gets no middleware, so clients do not run a step that
  // would do nothing.
  core::Context ctx = WithHeaderMiddleware(core::Context::Background(), core::HttpHeader{});
  EXPECT_TRUE(httpclient::ContextualMiddlewareFromContext(ctx).empty());
}

TEST_F(AdaptersTest, HealthWithAndWithoutHandler) {
  handler_->health = [](const core::Context&, const CheckHealthRequest&) {
    return HandlerResult<CheckHealthResult>(CheckHealthResult{HealthStatus::kError, "down", "{}"});
  };
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = WireContext();
  pluginv2::CheckHealthResponse resp;
  {
    grpc::ClientContext cc;
    ASSERT_TRUE(pluginv2::Diagnostics::NewStub(channel_)->CheckHealth(&cc, req, &resp).ok());
  }
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(resp.message(), "down");

  // Without a health handler: OK at once, no request record, no count.
  size_t lines = sink_->lines().size();
  // Read beforehand together with the number of log lines; both must be the same after the call.
  double before = Count("checkHealth", "ok", "plugin");
  {
    grpc::ClientContext cc;
    auto channel = server2_->InProcessChannel(grpc::ChannelArguments());
    ASSERT_TRUE(pluginv2::Diagnostics::NewStub(channel)->CheckHealth(&cc, req, &resp).ok());
  }
  // `resp` still held ERROR from the first call, so OK here comes from the second server's answer.
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(sink_->lines().size(), lines);
  EXPECT_EQ(Count("checkHealth", "ok", "plugin"), before);

  // An unsupported health status is a fault.
  handler_->health = [](const core::Context&, const CheckHealthRequest&) {
    // 9 has no counterpart in the protobuf enum. The handler itself succeeds, and the fault arises
    // when its result is converted, which shows that the conversion lies inside the fault boundary
    // too.
    return HandlerResult<CheckHealthResult>(CheckHealthResult{static_cast<HealthStatus>(9), "", ""});
  };
  grpc::ClientContext cc;
  grpc::Status st = pluginv2::Diagnostics::NewStub(channel_)->CheckHealth(&cc, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "panic triggered: unsupported protobuf health status type in sdk");
}

TEST_F(AdaptersTest, CollectMetricsIsNotWrapped) {
  size_t lines = sink_->lines().size();
  grpc::ClientContext cc;
  pluginv2::CollectMetricsResponse resp;
  ASSERT_TRUE(pluginv2::Diagnostics::NewStub(channel_)
                  ->CollectMetrics(&cc, pluginv2::CollectMetricsRequest(), &resp)
                  .ok());
  // The text arrives exactly as the fixture's callback returned it, and the call needs no plugin
  // context. The unchanged line count below shows that it left no request record.
  EXPECT_EQ(resp.metrics().prometheus(), "# metrics\n");
  EXPECT_EQ(sink_->lines().size(), lines);
}

TEST_F(AdaptersTest, ResourceResponsesAreStreamedAsSent) {
  handler_->resource = [](const core::Context& c, const CallResourceRequest& r,
                          CallResourceResponseSender& s) -> core::Status {
    // For resource calls the Accept header is forwarded, unlike for queries. It is put into the
    // body so that the test can see from outside what the handler received.
    std::string accept = SentHeaders(c).Get("Accept");
    // A failed send ends the handler with that status, so nothing more is written to a stream that
    // has broken.
    if (auto st = s.Send({200, {{"X-Path", {r.Path}}}, "first " + accept}); !st) return st;
    return s.Send({200, {}, "second"});
  };
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = WireContext();
  // The header on the next line is sent in lower case and read back as "Accept", so the lookup
  // does not depend on letter case.
  req.set_path("spec");
  (*req.mutable_headers())["accept"].add_values("application/json");
  grpc::ClientContext cc;
  auto reader = pluginv2::Resource::NewStub(channel_)->CallResource(&cc, req);
  std::vector<pluginv2::CallResourceResponse> got;
  pluginv2::CallResourceResponse msg;
  while (reader->Read(&msg)) got.push_back(msg);
  // The status is available once `Read` has returned false, that is after the last message has
  // been taken.
  ASSERT_TRUE(reader->Finish().ok());
  // One message per `Send`, in order and not merged, so a client can use the first part before the
  // second is ready.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body(), "first application/json");
  EXPECT_EQ(got[0].headers().at("X-Path").values(0), "spec");
  EXPECT_EQ(got[1].body(), "second");
}

TEST_F(AdaptersTest, StreamCallsOfAnInstanceWithoutStreamsAreUnimplemented) {
  double before = Count("subscribeStream", "error", "plugin");
  pluginv2::SubscribeStreamRequest req;
  *req.mutable_plugincontext() = WireContext();
  pluginv2::SubscribeStreamResponse resp;
  grpc::ClientContext cc;
  grpc::Status st = pluginv2::Stream::NewStub(channel_)->SubscribeStream(&cc, req, &resp);
  // This error is recognized and gets its own code, where other handler errors end as UNKNOWN, so
  // a caller can tell a missing feature from a failure. For the counter it is still an error of
  // the plugin.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "unimplemented");
  EXPECT_EQ(Count("subscribeStream", "error", "plugin"), before + 1);
}

TEST_F(AdaptersTest, ReceivedMessagesAreLimitedTo16MiB) {
  handler_->query = [](const core::Context&, const QueryDataRequest&) {
    return HandlerResult<QueryDataResponse>(QueryDataResponse{});
  };
  pluginv2::QueryDataRequest req = QueryRequest({"A"});
  // The JSON alone is as large as the whole limit. The ref id, the plugin context and the field
  // framing come on top and push the message over it.
  req.mutable_queries(0)->set_json(std::string(kDefaultMaxReceiveMsgSize, 'x'));
  pluginv2::QueryDataResponse resp;
  grpc::Status st = Query(req, &resp);
  // The handler would have answered successfully, so this code can come just from the size check,
  // made before the request reaches it.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
}

}  // namespace
}  // namespace backend
