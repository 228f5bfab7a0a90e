// The client factory and its middleware chain: defaults, order, the
// duplicate-name rule, the default middlewares and the hooks, seen by a
// recording server on loopback or by a recording transport.
#include "backend/httpclient/factory.h"

#include <gtest/gtest.h>

#include <mutex>

#include "backend/httpclient/contextual_middleware.h"
#include "backend/httpclient/header_middlewares.h"
#include "backend/httpclient/middleware.h"
#include "backend/httpclient/tracing_middleware.h"
#include "support/gzip.h"
#include "httpclient/must.h"
#include "httpclient/recording_server.h"

namespace backend::httpclient {
namespace {

using testsupport::Gzip;
using testing_support::RecordedRequest;
using testing_support::RecordingServer;

using testing_support::MustGet;
using testing_support::MustNew;

// The result keeps the order and the repeats of the list. Every pointer must be non-null, because
// each is dereferenced for NameOf.
std::vector<std::string> Names(const std::vector<MiddlewarePtr>& list) {
  std::vector<std::string> out;
  for (const MiddlewarePtr& m : list) out.emplace_back(NameOf(*m));
  return out;
}

// Appends `name` to `trace` when a request passes it and "~name" when its
// response comes back.
MiddlewarePtr Tracer(std::string name, std::vector<std::string>* trace, std::mutex* mu,
                     bool named = true) {
  // The name is copied, but trace and mu are raw pointers into the test, so both must outlive
  // every client and context that still runs this middleware.
  auto f = [name, trace, mu](const Options&, std::shared_ptr<RoundTripper> next) {
    // The copy of `next` in this lambda keeps the rest of the chain alive as long as the returned
    // round tripper.
    return std::make_shared<RoundTripperFunc>([=](const Request& req) {
      {
        // The lock ends with this block, before the call to next. A nested tracer takes the same
        // mutex, which is not recursive, so holding it across the call would deadlock.
        std::lock_guard<std::mutex> lock(*mu);
        // The suffix tells whether Authorization was already set when the request got here, which
        // places this stage before or after the basic auth middleware.
        trace->push_back(name + (req.header.Has("Authorization") ? "+auth" : ""));
      }
      auto resp = next->RoundTrip(req);
      std::lock_guard<std::mutex> lock(*mu);
      trace->push_back("~" + name);
      return resp;
    });
  };
  // Both forms trace alike; only the named one carries a name for the duplicate check.
  if (named) return NamedMiddlewareFunc(name, f);
  return std::make_shared<MiddlewareFunc>(f);
}

TEST(FactoryTest, NoOptionsGiveTheSharedDefaults) {
  // Both sides are shared pointers, so this asks for the same client object and not merely an
  // equal one.
  EXPECT_EQ(New(), DefaultClient());
  // Zero here stands against the 30 seconds that a client gets from an options record, even an
  // empty one, in the next test.
  EXPECT_EQ(New()->timeout(), core::Duration{0});
  EXPECT_EQ(GetTransport(), DefaultTransport());
  TLSConfig empty = GetTLSConfig();
  EXPECT_FALSE(empty.RootCAs);
  EXPECT_TRUE(empty.Certificates.empty());
}

TEST(FactoryTest, AnEmptyRecordGetsTheDefaultTimeoutsAndChain) {
  // An optional, so that a hook that never ran is told apart from one that saw an empty record.
  std::optional<Options> seen;
  std::vector<std::string> names;
  Options opts;
  // The hook records what it is given and returns the list untouched, so the client is still built
  // from the defaults. It captures locals by reference, which holds because it runs inside
  // MustNew.
  opts.ConfigureMiddleware = [&](const Options& o, std::vector<MiddlewarePtr> list) {
    seen = o;
    names = Names(list);
    return list;
  };
  auto client = MustNew(opts);
  ASSERT_TRUE(client);
  EXPECT_NE(client, DefaultClient());
  EXPECT_EQ(client->timeout(), std::chrono::seconds(30));
  ASSERT_TRUE(seen && seen->Timeouts);
  EXPECT_EQ(*seen->Timeouts, DefaultTimeoutOptions());
  EXPECT_EQ(names, (std::vector<std::string>{"Tracing", "BasicAuth", "CustomHeaders",
                                             "contextual-middleware"}));
  // The list given to the hook has the same names in the same order as the public default list, so
  // a caller can extend DefaultMiddlewares() and keep the usual behaviour.
  EXPECT_EQ(Names(DefaultMiddlewares()), names);
  // The caller's record is left as it was.
  EXPECT_FALSE(opts.Timeouts);
  EXPECT_FALSE(opts.Middlewares);

  // The comparison above only ties the record to DefaultTimeoutOptions(). The numbers are spelled
  // out here so that a changed default fails the test.
  const TimeoutOptions& d = DefaultTimeoutOptions();
  EXPECT_EQ(d.DialTimeout, std::chrono::seconds(10));
  EXPECT_EQ(d.KeepAlive, std::chrono::seconds(30));
  EXPECT_EQ(d.TLSHandshakeTimeout, std::chrono::seconds(10));
  EXPECT_EQ(d.ExpectContinueTimeout, std::chrono::seconds(1));
  EXPECT_EQ(d.MaxConnsPerHost, 0);
  EXPECT_EQ(d.MaxIdleConns, 100);
  EXPECT_EQ(d.MaxIdleConnsPerHost, 100);
  EXPECT_EQ(d.IdleConnTimeout, std::chrono::seconds(90));
}

// Requests pass the options' middlewares in list order, then the contextual
// ones in the order they were added, then the transport; responses come back
// in reverse. The default basic auth runs before the contextual stages.
TEST(FactoryTest, ChainOrder) {
  RecordingServer server;
  std::mutex mu;
  std::vector<std::string> trace;
  Options opts;
  opts.BasicAuth = BasicAuthOptions{"u", "p"};
  // A given list replaces the default one, so the defaults have to be added by hand. They go
  // behind the two tracers, which therefore see the request before basic auth does.
  auto defaults = DefaultMiddlewares();
  // The second tracer has no name, which shows that the place in the list, and not the name,
  // decides the order.
  opts.Middlewares = std::vector<MiddlewarePtr>{Tracer("first", &trace, &mu),
                                                Tracer("second", &trace, &mu, false)};
  opts.Middlewares->insert(opts.Middlewares->end(), defaults.begin(), defaults.end());
  auto client = MustNew(opts);

  core::Context ctx = WithContextualMiddleware(core::Context::Background(),
                                               {Tracer("A", &trace, &mu)});
  // The second call extends the list already in the context instead of replacing it, so A stays
  // ahead of B.
  ctx = WithContextualMiddleware(ctx, {Tracer("B", &trace, &mu)});
  ASSERT_TRUE(client->Do(MustGet(server.Url() + "/", ctx)).has_value());
  // The first two entries lack "+auth" because they stand before BasicAuth in the list; A and B
  // have it because the contextual middleware is the last default. With no "+auth" on A, the
  // contextual stages would be running too early.
  EXPECT_EQ(trace, (std::vector<std::string>{"first", "second", "A+auth", "B+auth", "~B", "~A",
                                             "~second", "~first"}));
  EXPECT_EQ(server.Requests().at(0).Header("Authorization"), "Basic dTpw");
}

TEST(FactoryTest, DuplicateNamesFailTheConstruction) {
  std::mutex mu;
  std::vector<std::string> trace;
  struct Case {
    const char* name;
    std::vector<MiddlewarePtr> list;
    std::string error;  // empty: builds
  };
  // No client of this table sends a request, so the tracers only lend their names and `trace`
  // stays empty.
  const std::vector<Case> cases = {
      {"two named Tracing", {TracingMiddleware(), TracingMiddleware()},
       "middleware with name Tracing already exists"},
      {"defaults twice", [] {
         // The joined list has eight entries. The fifth, the second Tracing, is the first to
         // repeat a name, so it is the one the error reports.
         auto l = DefaultMiddlewares();
         auto d = DefaultMiddlewares();
         l.insert(l.end(), d.begin(), d.end());
         return l;
       }(),
       "middleware with name Tracing already exists"},
      {"later duplicate", {Tracer("x", &trace, &mu), BasicAuthenticationMiddleware(),
                           Tracer("x", &trace, &mu)},
       "middleware with name x already exists"},
      {"unnamed are never compared", {Tracer("x", &trace, &mu, false), Tracer("x", &trace, &mu, false)}, ""},
      {"empty list", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.Middlewares = c.list;
    // New is called directly because the failure itself is examined here.
    auto client = New(opts);
    if (c.error.empty()) {
      EXPECT_TRUE(client.has_value());
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().Text(), c.error);
    }
  }
  // A hook that brings in a duplicate fails the same way.
  Options hooked;
  // The default list already holds CustomHeaders, so appending another one makes the hook's result
  // invalid. The error shows that names are checked on the list the hook returns, not only on the
  // one it receives.
  hooked.ConfigureMiddleware = [](const Options&, std::vector<MiddlewarePtr> list) {
    list.push_back(CustomHeadersMiddleware());
    return list;
  };
  auto client = New(hooked);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Text(), "middleware with name CustomHeaders already exists");
}

// An empty, present list means no middleware at all: no basic auth, no
// custom headers, and contextual middlewares are not run.
TEST(FactoryTest, AnEmptyListMeansNoMiddleware) {
  RecordingServer server;
  std::mutex mu;
  std::vector<std::string> trace;
  Options opts;
  // A present but empty list differs from an unset one, which would be filled with the defaults.
  opts.Middlewares = std::vector<MiddlewarePtr>{};
  // The credentials and the header below are set so that the default middlewares would leave a
  // mark on the request if they ran.
  opts.BasicAuth = BasicAuthOptions{"u", "p"};
  opts.Header = {{"X-Custom", {"c"}}};
  auto client = MustNew(opts);
  core::Context ctx = WithContextualMiddleware(core::Context::Background(),
                                               {Tracer("A", &trace, &mu)});
  ASSERT_TRUE(client->Do(MustGet(server.Url() + "/", ctx)).has_value());
  const RecordedRequest r = server.Requests().at(0);
  EXPECT_FALSE(r.HasHeader("Authorization"));
  EXPECT_FALSE(r.HasHeader("X-Custom"));
  // Tracer A sits in the context, but the middleware that would run it is not in the list.
  EXPECT_TRUE(trace.empty());
}

TEST(FactoryTest, BasicAuthKeepsTheRequestsOwnHeader) {
  RecordingServer server;
  Options opts;
  opts.BasicAuth = BasicAuthOptions{"user", "pa:ss"};
  auto client = MustNew(opts);
  struct Case {
    // Unset means that the request carries no Authorization header at all, as opposed to one with
    // an empty value.
    std::optional<std::string> own;
    std::string sent;
  };
  // An empty value counts as no header and is replaced by the configured credentials; only a
  // non-empty one is kept. The colon in the password is legal, since the Basic scheme splits at
  // the first colon.
  for (const Case& c : {Case{std::nullopt, "Basic dXNlcjpwYTpzcw=="}, Case{"", "Basic dXNlcjpwYTpzcw=="},
                        Case{"Bearer mine", "Bearer mine"}}) {
    Request req = MustGet(server.Url() + "/");
    if (c.own) req.header.Set("Authorization", *c.own);
    ASSERT_TRUE(client->Do(req).has_value());
    // One server records all three cases, so the request just sent is the last in its list.
    EXPECT_EQ(server.Requests().back().Header("Authorization"), c.sent);
  }
}

TEST(FactoryTest, CustomHeaders) {
  RecordingServer server;
  struct Case {
    const char* name;
    HeaderMap header;
    // Headers the request itself carries before the client's configured ones are applied.
    std::vector<std::pair<std::string, std::string>> own;
    std::string want_host;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
  };
  // The host expected when nothing overrides it: the address and port from the server's URL.
  const std::string default_host = "127.0.0.1:" + std::to_string(server.port());
  // Only the first host value is used, and a list without values leaves the host alone. In the
  // last case "own" must vanish although the configured name differs in case, while X-Other, which
  // is not configured, passes through.
  const std::vector<Case> cases = {
      {"host in any case sets the host", {{"hOsT", {"virtual.example", "ignored"}}}, {}, "virtual.example",
       {}},
      {"empty host list changes nothing", {{"Host", {}}}, {}, default_host, {}},
      {"lower-case name replaces the canonical one", {{"x-custom", {"a", "b"}}},
       {{"X-Custom", "own"}, {"X-Other", "kept"}}, default_host,
       {{"X-Custom", {"a", "b"}}, {"X-Other", {"kept"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.Header = c.header;
    auto client = MustNew(opts);
    Request req = MustGet(server.Url() + "/");
    for (const auto& [k, v] : c.own) req.header.Add(k, v);
    auto resp = client->Do(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    const RecordedRequest r = server.Requests().back();
    EXPECT_EQ(r.Header("Host"), c.want_host);
    // A single Host entry shows that the configured host replaces the one from the URL instead of
    // being sent beside it.
    EXPECT_EQ(r.headers.count("Host"), 1u);  // names match without regard to case here
    for (const auto& [name, values] : c.want) {
      std::vector<std::string> got;
      // A header with two values is recorded as two entries, so the whole range is collected. For
      // X-Custom that must give "a" and "b", without the request's "own".
      auto range = r.headers.equal_range(name);
      for (auto it = range.first; it != range.second; ++it) got.push_back(it->second);
      EXPECT_EQ(got, values) << name;
    }
  }
}

TEST(FactoryTest, ContextualMiddlewareLists) {
  std::mutex mu;
  std::vector<std::string> trace;
  const core::Context root = core::Context::Background();
  EXPECT_TRUE(ContextualMiddlewareFromContext(root).empty());
  MiddlewarePtr a = Tracer("A", &trace, &mu), b = Tracer("B", &trace, &mu);
  // Each call returns a new context and leaves its parent as it was, which is why with_a still
  // holds only A after with_ab is derived from it.
  core::Context with_a = WithContextualMiddleware(root, {a});
  core::Context with_ab = WithContextualMiddleware(with_a, {b});
  core::Context none_added = WithContextualMiddleware(with_ab, {});
  // The lists are compared by pointer, so the very same middleware objects must come back.
  EXPECT_EQ(ContextualMiddlewareFromContext(with_a), std::vector<MiddlewarePtr>{a});
  EXPECT_EQ(ContextualMiddlewareFromContext(with_ab), (std::vector<MiddlewarePtr>{a, b}));
  EXPECT_EQ(ContextualMiddlewareFromContext(none_added), (std::vector<MiddlewarePtr>{a, b}));
  EXPECT_TRUE(ContextualMiddlewareFromContext(root).empty());
}

// Each hook sees the options with their defaults; the transport hook sees the
// settings the options gave and may change them; the client hook may change
// the finished client.
TEST(FactoryTest, Hooks) {
  RecordingServer server;
  std::vector<std::string> calls;
  Options opts;
  opts.TLS = TLSOptions{.InsecureSkipVerify = true, .ServerName = "api.example"};
  // The expectations inside the hooks run during construction; the list of calls then proves that
  // the hooks ran at all.
  opts.ConfigureTLSConfig = [&](const Options& o, TLSConfig& tls) {
    calls.push_back("tls");
    EXPECT_TRUE(o.Timeouts.has_value());
    EXPECT_TRUE(tls.InsecureSkipVerify);
    EXPECT_EQ(tls.ServerName, "api.example");
  };
  opts.ConfigureTransport = [&](const Options& o, TransportOptions& t) {
    calls.push_back("transport");
    // The 30 seconds equal the default overall timeout, which the transport also uses as its limit
    // for the response headers.
    EXPECT_EQ(t.response_header_timeout, std::chrono::seconds(30));
    EXPECT_EQ(t.tls_handshake_timeout, std::chrono::seconds(10));
    EXPECT_EQ(t.max_idle_conns_per_host, 100);
    EXPECT_EQ(t.server_name, "api.example");
    t.user_agent = "hooked";
  };
  opts.ConfigureMiddleware = [&](const Options&, std::vector<MiddlewarePtr> list) {
    calls.push_back("middleware");
    return list;
  };
  opts.ConfigureClient = [&](const Options& o, Client& c) {
    calls.push_back("client");
    EXPECT_TRUE(o.Middlewares.has_value());
    // The replacement reuses the finished transport, so the middleware chain and the changed user
    // agent survive while the timeout drops from 30 to 7 seconds.
    c = Client(c.transport(), std::chrono::seconds(7));
  };
  auto client = MustNew(opts);
  // The order matters to hook authors: the TLS settings are complete before the transport hook
  // runs, and the client hook comes last.
  EXPECT_EQ(calls, (std::vector<std::string>{"tls", "transport", "middleware", "client"}));
  EXPECT_EQ(client->timeout(), std::chrono::seconds(7));
  ASSERT_TRUE(client->Do(MustGet(server.Url() + "/")).has_value());
  EXPECT_EQ(server.Requests().at(0).Header("User-Agent"), "hooked");
}

// An enabled secure SOCKS proxy replaces direct connections or fails the
// construction; it never lets a client connect around it.
TEST(FactoryTest, AnEnabledProxyIsNeverBypassed) {
  Options opts;
  opts.ProxyOptions = proxy::Options{};
  // A proxy record that is present but not enabled does not stand in the way of building a client.
  EXPECT_TRUE(New(opts).has_value());
  opts.ProxyOptions->Enabled = true;
  auto client = New(opts);
  ASSERT_FALSE(client.has_value());
  // No proxy configuration here, nor in the environment.
  EXPECT_EQ(client.error().Text(), "client config is not set");
}

TEST(FactoryTest, GzipAnswersArriveDecompressed) {
  RecordingServer server;
  // The long run of one letter compresses well, and the distinct tail would be missing if the
  // inflated body were cut short.
  const std::string body = std::string(2000, 'z') + "end";
  server.SetHandler([&](const RecordedRequest& r, httplib::Response& res) {
    res.status = 200;
    res.set_header("Content-Encoding", "gzip");
    res.set_content(Gzip(body), "text/plain");
  });
  auto resp = MustNew(Options{})->Do(MustGet(server.Url() + "/"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->body, body);
  // This flag tells the caller that the body no longer matches the Content-Encoding the server
  // sent.
  EXPECT_TRUE(resp->uncompressed);
  // The test sets no Accept-Encoding, so this value was added by the client, which is what
  // entitles it to decompress the answer.
  EXPECT_EQ(server.Requests().at(0).Header("Accept-Encoding"), "gzip");
}

}  // namespace
}  // namespace backend::httpclient
