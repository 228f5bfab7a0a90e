// The cost of the factory's middleware chain per request.
//
// The network pairs send the same GET over a pooled keep-alive connection to
// the same loopback server: through a client from httpclient::New (default
// chain: tracing slot, basic auth, custom headers, contextual stage) and
// through a plain Client over a transport with exactly the factory's
// settings. The in-memory pairs run the chain over a transport that answers
// at once, which isolates the chain's own cost.
#include <benchmark/benchmark.h>

#include "backend/forwardedheaders.h"
#include "backend/httpclient/contextual_middleware.h"
#include "backend/httpclient/factory.h"
#include "backend/httpclient/middleware.h"
#include "httpclient/socket_server.h"

namespace {

using namespace backend::httpclient;
using testing_support::SocketServer;

SocketServer& Server() {
  static SocketServer server([](int fd) { SocketServer::ServeKeepAlive(fd); });
  return server;
}

Request MakeRequest(const core::Context& ctx = core::Context::Background()) {
  return *NewRequest(ctx, "GET", Server().Url() + "/v1/projects?limit=10");
}

// A factory client and a plain client over the same transport settings.
struct Pair {
  std::shared_ptr<Client> factory;
  std::shared_ptr<Client> plain;
};

Pair MakePair(Options opts) {
  TransportOptions settings;
  opts.ConfigureTransport = [&](const Options&, TransportOptions& t) { settings = t; };
  Pair p;
  p.factory = *New(opts);
  p.plain = std::make_shared<Client>(NewCurlTransport(settings), p.factory->timeout());
  return p;
}

void Run(benchmark::State& state, const Client& client, const Request& req) {
  for (auto _ : state) {
    auto resp = client.Do(req);
    if (!resp) {
      state.SkipWithError(resp.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(resp->body);
  }
}

void BM_PlainClient(benchmark::State& state) {
  static Pair p = MakePair(Options{});
  Run(state, *p.plain, MakeRequest());
}
BENCHMARK(BM_PlainClient)->UseRealTime();

void BM_FactoryClientDefaultChain(benchmark::State& state) {
  static Pair p = MakePair(Options{});
  Run(state, *p.factory, MakeRequest());
}
BENCHMARK(BM_FactoryClientDefaultChain)->UseRealTime();

// Basic auth and two custom headers set by the chain, against the same
// headers set on the request by hand for the plain client.
Options WithHeaders() {
  Options opts;
  opts.BasicAuth = BasicAuthOptions{"user", "password"};
  opts.Header = {{"X-Team", {"blue"}}, {"X-Request-Source", {"dashboard"}}};
  return opts;
}

void BM_PlainClientHeadersByHand(benchmark::State& state) {
  static Pair p = MakePair(WithHeaders());
  Request req = MakeRequest();
  req.header.Set("Authorization", BasicAuthValue("user", "password"));
  req.header.Set("X-Team", "blue");
  req.header.Set("X-Request-Source", "dashboard");
  Run(state, *p.plain, req);
}
BENCHMARK(BM_PlainClientHeadersByHand)->UseRealTime();

void BM_FactoryClientAuthAndHeaders(benchmark::State& state) {
  static Pair p = MakePair(WithHeaders());
  Run(state, *p.factory, MakeRequest());
}
BENCHMARK(BM_FactoryClientAuthAndHeaders)->UseRealTime();

// ---- the chain alone

std::shared_ptr<RoundTripper> Instant() {
  return std::make_shared<RoundTripperFunc>([](const Request&) -> core::Result<Response> {
    Response r;
    r.status_code = 200;
    return r;
  });
}

Options Filled(Options opts) {
  if (!opts.Timeouts) opts.Timeouts = DefaultTimeoutOptions();
  if (!opts.Middlewares) opts.Middlewares = DefaultMiddlewares();
  return opts;
}

void RunChain(benchmark::State& state, RoundTripper& rt, const Request& req) {
  for (auto _ : state) {
    auto resp = rt.RoundTrip(req);
    benchmark::DoNotOptimize(resp);
  }
}

void BM_InstantTransportAlone(benchmark::State& state) {
  auto t = Instant();
  RunChain(state, *t, MakeRequest());
}
BENCHMARK(BM_InstantTransportAlone);

void BM_DefaultChainOverInstantTransport(benchmark::State& state) {
  Options opts = Filled(Options{});
  auto chain = *BuildMiddlewareChain(opts, *opts.Middlewares, Instant());
  RunChain(state, *chain, MakeRequest());
}
BENCHMARK(BM_DefaultChainOverInstantTransport);

void BM_DefaultChainAuthAndHeadersOverInstantTransport(benchmark::State& state) {
  Options opts = Filled(WithHeaders());
  auto chain = *BuildMiddlewareChain(opts, *opts.Middlewares, Instant());
  RunChain(state, *chain, MakeRequest());
}
BENCHMARK(BM_DefaultChainAuthAndHeadersOverInstantTransport);

// A call with forwarded host headers: the contextual chain is built per request.
void BM_DefaultChainForwardedHeadersOverInstantTransport(benchmark::State& state) {
  Options opts = Filled(Options{});
  opts.ForwardHTTPHeaders = true;
  auto chain = *BuildMiddlewareChain(opts, *opts.Middlewares, Instant());
  core::HttpHeader forwarded;
  forwarded.Set("X-Grafana-Org-Id", "1");
  forwarded.Set("X-Dashboard-Uid", "abc");
  core::Context ctx = WithContextualMiddleware(
      core::Context::Background(),
      {backend::ForwardedHeadersMiddleware(std::make_shared<const core::HttpHeader>(forwarded))});
  RunChain(state, *chain, MakeRequest(ctx));
}
BENCHMARK(BM_DefaultChainForwardedHeadersOverInstantTransport);

}  // namespace

BENCHMARK_MAIN();
