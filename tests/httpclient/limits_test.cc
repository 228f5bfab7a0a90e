// Time limits and connection-pool limits of factory-built clients, against
// raw loopback servers that stall where each limit applies.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "backend/httpclient/factory.h"
#include "backend/httpclient/limits.h"
#include "httpclient/must.h"
#include "httpclient/recording_server.h"
#include "httpclient/socket_server.h"
#include "support/gzip.h"

namespace backend::httpclient {
namespace {

using std::chrono::milliseconds;
using testing_support::RecordingServer;
using testing_support::SocketServer;
using testsupport::Gzip;
using Clock = std::chrono::steady_clock;

using testing_support::MustNew;
using testing_support::MustRequest;

// Short limits everywhere, so that a test that stalls ends quickly.
TimeoutOptions ShortTimeouts() {
  // Starting from the defaults leaves the pool settings and the keep-alive period as a normal
  // client has them; a test then changes just the field it is about.
  TimeoutOptions t = DefaultTimeoutOptions();
  t.Timeout = std::chrono::seconds(5);
  t.DialTimeout = std::chrono::seconds(5);
  t.TLSHandshakeTimeout = std::chrono::seconds(5);
  return t;
}

// A client without overall limit over a factory transport, so that the
// transport's own limit is what stops a stalled request.
std::shared_ptr<Client> TransportOnlyClient(const Options& opts) {
  auto t = GetTransport(opts);
  // EXPECT is used because ASSERT can only leave functions that return void. On a failure the
  // error text is printed before the dereference below.
  EXPECT_TRUE(t.has_value()) << t.error().Text();
  return std::make_shared<Client>(*t);
}

// Each limit stops the exchange in its own phase with its own error, well
// before the other limits (all 5 s) would.
TEST(TransportLimitsTest, EachPhaseHasItsOwnLimit) {
  // Accepts the connection and never answers, which stalls a TLS handshake as well as a plain
  // request waiting for its headers.
  SocketServer silent([](int fd) { SocketServer::WaitForClose(fd); });
  // Given no handler, this server is the target of the dial case, where the connection must not
  // come about within the limit.
  SocketServer backlog_full(nullptr);
  SocketServer headers_then_stall([](int fd) {
    SocketServer::ReadHeaders(fd);
    // Seven of the 100 announced bytes are sent. The headers are complete, so the limit on
    // response headers is already met and only the overall one can end the exchange.
    SocketServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    SocketServer::WaitForClose(fd);
  });

  struct Case {
    const char* name;
    std::string url;
    // Shortens one limit to 200 ms after ShortTimeouts has set the others to 5 s.
    std::function<void(TimeoutOptions&)> limit;
    // Timeout feeds both the client's overall limit and the transport's wait for headers. Both
    // would expire together on a full client, so the header case uses a client that has only the
    // transport's limit.
    bool transport_only;
    std::string error;  // the text after the method and URL
    core::ErrorKind kind;
  };
  const std::string dial_addr = "127.0.0.1:" + std::to_string(backlog_full.port());
  // The two overall cases share one error, whether or not headers arrived, and its kind is
  // kDeadlineExceeded; the limits of a single phase report kTimeout.
  const std::vector<Case> cases = {
      {"dial", backlog_full.Url() + "/", [](TimeoutOptions& t) { t.DialTimeout = milliseconds(200); },
       false, "dial tcp " + dial_addr + ": i/o timeout", core::ErrorKind::kTimeout},
      {"tls handshake", silent.Url("https") + "/",
       [](TimeoutOptions& t) { t.TLSHandshakeTimeout = milliseconds(200); }, false,
       "TLS handshake timeout", core::ErrorKind::kTimeout},
      {"response headers", silent.Url() + "/", [](TimeoutOptions& t) { t.Timeout = milliseconds(200); },
       true, "timeout awaiting response headers", core::ErrorKind::kTimeout},
      {"overall, headers received", headers_then_stall.Url() + "/",
       [](TimeoutOptions& t) { t.Timeout = milliseconds(200); }, false, "context deadline exceeded",
       core::ErrorKind::kDeadlineExceeded},
      {"overall, nothing received", silent.Url() + "/",
       [](TimeoutOptions& t) { t.Timeout = milliseconds(200); }, false, "context deadline exceeded",
       core::ErrorKind::kDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.Timeouts = ShortTimeouts();
    c.limit(*opts.Timeouts);
    auto client = c.transport_only ? TransportOnlyClient(opts) : MustNew(opts);
    const auto start = Clock::now();
    auto resp = client->Do(MustRequest("GET", c.url));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Text(), "Get \"" + c.url + "\": " + c.error);
    EXPECT_TRUE(core::HasKind(resp.error(), c.kind));
    // Four seconds lies between the 200 ms under test and the 5 s of the other limits, so a slow
    // machine passes but a stop by the wrong limit does not.
    EXPECT_LT(took, std::chrono::seconds(4)) << "stopped by another limit";
  }
}

TEST(TransportLimitsTest, ExpectContinueWaitsOnlyWhenTheRequestAsks) {
  struct Seen {
    std::string headers;
    // Time from the end of the headers to the last byte of the body, as the server sees it.
    Clock::duration body_delay{};
  };
  std::mutex mu;
  std::vector<Seen> seen;
  SocketServer server([&](int fd) {
    Seen s;
    // Headers and body are read separately so that a pause between them can be measured.
    s.headers = SocketServer::ReadHeaders(fd);
    const auto at_headers = Clock::now();
    // The length must be present: std::stoul throws on an empty string.
    size_t length = std::stoul(SocketServer::HeaderValue(s.headers, "Content-Length"));
    SocketServer::ReadBytes(fd, length);
    s.body_delay = Clock::now() - at_headers;
    {
      // The record is stored before the answer is written, so once Do has returned, the entry for
      // that request is in the list.
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(s);
    }
    // Closing after each answer gives the second request a connection of its own, because this
    // handler reads just one request.
    SocketServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  Options opts;
  opts.Timeouts = ShortTimeouts();
  opts.Timeouts->ExpectContinueTimeout = milliseconds(300);
  auto client = MustNew(opts);

  // Asked for: the server never sends 100, so the body follows the limit.
  Request asks = MustRequest("POST", server.Url() + "/", std::string(10, 'x'));
  asks.header.Set("Expect", "100-continue");
  ASSERT_TRUE(client->Do(asks).has_value());
  // Not asked for, even with a body large enough for libcurl to ask by itself.
  ASSERT_TRUE(client->Do(MustRequest("POST", server.Url() + "/", std::string(2 << 20, 'y'))).has_value());

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(SocketServer::HeaderValue(seen[0].headers, "Expect"), "100-continue");
  // The client waits 300 ms for a 100 that never comes; 50 ms of slack allow for the server
  // starting its clock a little later than the client.
  EXPECT_GE(seen[0].body_delay, milliseconds(250));
  // An empty value means that the header was not sent, although the body has 2 MiB.
  EXPECT_EQ(SocketServer::HeaderValue(seen[1].headers, "Expect"), "");
}

// Releases the answers once `n` requests are in flight at once (or after
// 5 s), so that a test sees how many connections the client opened.
class Barrier {
 public:
  // The count is never reset, so a barrier serves one round: once n have arrived, later arrivals
  // pass without waiting.
  explicit Barrier(int n) : n_(n) {}
  void Arrive() {
    std::unique_lock<std::mutex> lock(mu_);
    // With n = 3 the first two callers wait; the third raises the count to 3, wakes them and finds
    // its own condition already true.
    if (++arrived_ >= n_) cv_.notify_all();
    // The condition is checked again on every wake-up, so a spurious one releases nobody. After 5
    // s the caller goes on regardless, and a missing request shows up as a failed expectation
    // instead of a hang.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
  int arrived_ = 0;
};

void Concurrently(int n, const std::function<void()>& f) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(f);
  // Joining before the return lets `f` capture the caller's locals by reference.
  for (std::thread& t : threads) t.join();
}

// The condition is checked before the clock, so it runs at least once, and one that becomes true
// during the last pause still counts. It is polled every 10 ms and should be cheap and free of
// side effects.
bool WaitUntil(const std::function<bool()>& cond, milliseconds limit = milliseconds(10000)) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// Waits up to a second for the server's count of open connections to reach `want`.
int OpenConnectionsSettle(const SocketServer& server, int want) {
  // At most 100 pauses of 10 ms. The wait ends at the first match, and the last count is returned
  // so that a failed comparison prints the real number.
  for (int i = 0; i < 100 && server.open() != want; ++i) std::this_thread::sleep_for(milliseconds(10));
  return server.open();
}

TEST(ConnectionPoolTest, MaxConnsPerHostQueuesRequests) {
  SocketServer server([](int fd) {
    // The 30 ms per answer make the four requests overlap; with instant answers they might never
    // compete for the connection.
    SocketServer::ServeKeepAlive(fd, [] { std::this_thread::sleep_for(milliseconds(30)); });
  });
  Options opts;
  opts.Timeouts = ShortTimeouts();
  opts.Timeouts->MaxConnsPerHost = 1;
  auto client = MustNew(opts);
  std::atomic<int> ok{0};
  Concurrently(4, [&] {
    // The threads share this counter, hence the atomic. Queued requests must succeed and not fail:
    // four turns of 30 ms stay far below the 5 s limits.
    if (client->Do(MustRequest("GET", server.Url() + "/")).has_value()) ++ok;
  });
  EXPECT_EQ(ok, 4);
  // One connection at a time could still mean four in a row; the accepted count of 1 shows that
  // the same one served all the requests.
  EXPECT_EQ(server.max_open(), 1);
  EXPECT_EQ(server.accepted(), 1);
}

TEST(ConnectionPoolTest, IdleConnectionsPerHostAreBounded) {
  struct Case {
    int64_t max_idle_per_host;
    int want_open;
  };
  // Three connections are opened in every case. A limit of 1 keeps one, 0 stands for a default of
  // two per host, and 100 keeps all three.
  for (const Case& c : {Case{1, 1}, Case{0, 2}, Case{100, 3}}) {
    SCOPED_TRACE(c.max_idle_per_host);
    // Each case needs a fresh barrier. It is declared before the server, so it is destroyed after
    // it and the handlers never refer to a dead object.
    Barrier barrier(3);
    SocketServer server([&](int fd) { SocketServer::ServeKeepAlive(fd, [&] { barrier.Arrive(); }); });
    Options opts;
    opts.Timeouts = ShortTimeouts();
    opts.Timeouts->MaxIdleConnsPerHost = c.max_idle_per_host;
    auto client = MustNew(opts);
    // No answer is sent until three requests are in flight, so none can reuse the connection of
    // another and three must be opened.
    Concurrently(3, [&] { EXPECT_TRUE(client->Do(MustRequest("GET", server.Url() + "/")).has_value()); });
    EXPECT_EQ(server.accepted(), 3);
    // The surplus connections are closed after the answers, and the server notices that a little
    // later, hence the wait.
    EXPECT_EQ(OpenConnectionsSettle(server, c.want_open), c.want_open);
  }
}

// The pool of all hosts together keeps at most MaxIdleConns idle
// connections, the newest; zero keeps them all.
TEST(ConnectionPoolTest, IdleConnectionsOfAllHostsAreBounded) {
  struct Case {
    int64_t max_idle;
    int hosts;
    int want_open;
  };
  // More hosts than the limit allows in the first two cases; in the last, zero lifts the limit for
  // five hosts.
  for (const Case& c : {Case{1, 2, 1}, Case{2, 3, 2}, Case{0, 5, 5}}) {
    SCOPED_TRACE(c.max_idle);
    // Held by pointer so that growth of the vector never moves a server.
    std::vector<std::unique_ptr<SocketServer>> servers;
    for (int i = 0; i < c.hosts; ++i) {
      servers.push_back(std::make_unique<SocketServer>([](int fd) { SocketServer::ServeKeepAlive(fd); }));
    }
    Options opts;
    opts.Timeouts = ShortTimeouts();
    opts.Timeouts->MaxIdleConns = c.max_idle;
    auto client = MustNew(opts);
    // One request per host, in turn, so the index of a host is also its place in the order of last
    // use.
    for (const auto& s : servers) {
      EXPECT_TRUE(client->Do(MustRequest("GET", s->Url() + "/")).has_value());
      // The pool orders its connections by last use in whole milliseconds.
      std::this_thread::sleep_for(milliseconds(5));
    }
    auto open = [&] {
      int n = 0;
      for (const auto& s : servers) n += s->open();
      return n;
    };
    // The servers learn of a closed connection with some delay, so the sum is polled for up to two
    // seconds.
    EXPECT_TRUE(WaitUntil([&] { return open() == c.want_open; }, milliseconds(2000)))
        << open() << " connections open";
    // The connections kept are those used last.
    for (int i = 0; i < c.hosts; ++i) {
      // With 3 hosts and 2 kept, the condition is i >= 1: hosts 1 and 2 stay open and host 0, used
      // first, is closed.
      EXPECT_EQ(servers[i]->open(), i >= c.hosts - c.want_open ? 1 : 0) << "host " << i;
    }
    // A host whose connection was dropped gets a new one.
    EXPECT_TRUE(client->Do(MustRequest("GET", servers[0]->Url() + "/")).has_value());
    // Host 0 is the first to be dropped. If every connection was kept, this request reuses the old
    // one and the count stays at 1; otherwise it needs a second.
    EXPECT_EQ(servers[0]->accepted(), c.want_open == c.hosts ? 1 : 2);
  }
}

// A connection idle for longer than IdleConnTimeout is not reused; one
// used again within it is, and without a limit idleness never ends reuse.
TEST(ConnectionPoolTest, IdleConnectionsTimeOut) {
  struct Case {
    core::Duration idle_timeout;
    // Tells whether the second request comes after the long pause or directly behind the first.
    bool after_pause;
    int want_accepted;
  };
  const std::vector<Case> cases = {
      {std::chrono::seconds(1), true, 2},
      {std::chrono::seconds(1), false, 1},
      {core::Duration{0}, true, 1},
  };
  // Every case makes its first request, then all wait once together.
  std::vector<std::unique_ptr<SocketServer>> servers;
  // The clients are kept until the end because each holds its own pool; a client destroyed early
  // would take its idle connection with it.
  std::vector<std::shared_ptr<Client>> clients;
  for (const Case& c : cases) {
    servers.push_back(std::make_unique<SocketServer>([](int fd) { SocketServer::ServeKeepAlive(fd); }));
    Options opts;
    opts.Timeouts = ShortTimeouts();
    opts.Timeouts->IdleConnTimeout = c.idle_timeout;
    clients.push_back(MustNew(opts));
  }
  auto again = [&](size_t i) {
    EXPECT_TRUE(clients[i]->Do(MustRequest("GET", servers[i]->Url() + "/")).has_value());
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    again(i);
    // The immediate repeat falls well within the one-second limit, so it must find its connection
    // still usable.
    if (!cases[i].after_pause) again(i);
  }
  // More than twice the one-second limit, so expiry does not hang on exact timing. All cases share
  // this one pause to keep the test short.
  std::this_thread::sleep_for(milliseconds(2200));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    if (cases[i].after_pause) again(i);
    EXPECT_EQ(servers[i]->accepted(), cases[i].want_accepted);
    // The timed-out connection is closed, not left behind.
    EXPECT_EQ(OpenConnectionsSettle(*servers[i], 1), 1);
  }
}

// The sockets of this process connected to 127.0.0.1:`port`: the client's
// side of the pooled connections to a loopback server.
std::vector<int> ClientSocketsTo(int port) {
  std::vector<int> fds;
  // Linux lists the open descriptors of the process here, which gives access to sockets that the
  // transport does not hand out.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips names that are not entirely digits, such as "." and "..", and the descriptor that this
    // very listing uses.
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    // Files, pipes and listening sockets have no peer, so getpeername fails for them and they are
    // passed over.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET) {
      continue;
    }
    // The server runs in the same process, but the peer of its accepted sockets has the client's
    // port. Matching the peer against the server's port therefore finds the client's end only.
    if (ntohs(peer.sin_port) == port && ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK) {
      fds.push_back(static_cast<int>(fd));
    }
  }
  ::closedir(dir);
  return fds;
}

// KeepAlive sets TCP keep-alive on every connection the client opens: a
// positive period (rounded up to whole seconds) is the idle time before
// the first probe and the interval between probes; a negative one turns
// probes off; zero leaves them on.
TEST(ConnectionPoolTest, KeepAliveSetsTcpKeepAliveProbes) {
  struct Case {
    core::Duration keep_alive;
    int want_on;
    int want_period;  // 0: not checked
  };
  // 1500 ms becomes 2 because the socket option counts whole seconds. For zero only the switch is
  // checked, since the period is then not set by the options.
  for (const Case& c : {Case{std::chrono::seconds(7), 1, 7}, Case{milliseconds(1500), 1, 2},
                        Case{std::chrono::seconds(-1), 0, 0}, Case{core::Duration{0}, 1, 0}}) {
    SCOPED_TRACE(core::DurationText(c.keep_alive));
    SocketServer server([](int fd) { SocketServer::ServeKeepAlive(fd); });
    Options opts;
    opts.Timeouts = ShortTimeouts();
    opts.Timeouts->KeepAlive = c.keep_alive;
    auto client = MustNew(opts);
    ASSERT_TRUE(client->Do(MustRequest("GET", server.Url() + "/")).has_value());
    // The exchange is over, but the server keeps the connection open, so its socket is still in
    // the client's pool and can be examined.
    const std::vector<int> fds = ClientSocketsTo(server.port());
    ASSERT_EQ(fds.size(), 1u) << "the pooled connection";
    auto option = [&](int level, int name) {
      // Starts at -1, a value no case expects, so a failed call cannot pass for a setting.
      int value = -1;
      socklen_t len = sizeof(value);
      EXPECT_EQ(::getsockopt(fds[0], level, name, &value, &len), 0);
      return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), c.want_on);
    if (c.want_period > 0) {
      EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), c.want_period);
      EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), c.want_period);
    }
  }
}

TEST(ConnectionPoolTest, ConnectionsAreReusedAndSpeakHttp11WithGzip) {
  // The server has to keep connections open too, or each request would need a new one whatever the
  // client does.
  RecordingServer server(/*keep_alive=*/true);
  auto client = MustNew(Options{});
  for (int i = 0; i < 3; ++i) {
    auto resp = client->Do(MustRequest("GET", server.Url() + "/r"));
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->proto, "HTTP/1.1");
  }
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The client's port stays the same for the life of a connection, so equal ports on the first and
  // the third request mean that it was reused.
  EXPECT_EQ(reqs[0].remote_port, reqs[2].remote_port);
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
}

TEST(ConnectionPoolTest, ProxiesComeFromTheEnvironment) {
  RecordingServer proxy;
  proxy.Reply(200, "via proxy", "text/plain");
  ::setenv("HTTP_PROXY", proxy.Url().c_str(), 1);
  // The proxy variable is set only while the client is built and is gone before the request, so
  // the setting has to be picked up during construction.
  auto client = MustNew(Options{});
  ::unsetenv("HTTP_PROXY");
  // Names under .invalid never resolve, so an answer can only have come through the proxy.
  auto resp = client->Do(MustRequest("GET", "http://api.example.invalid/v1"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->body, "via proxy");
  ASSERT_EQ(proxy.Count(), 1u);
  // A proxy gets the absolute URL as its target, while an origin server would get just the path.
  EXPECT_EQ(proxy.Requests()[0].target, "http://api.example.invalid/v1");
}

// The dialer hook opens every new connection, given the target as the
// request names it: no name lookup happens on our side.
TEST(DialerTest, OpensEveryNewConnectionWithTheRequestedName) {
  RecordingServer server(/*keep_alive=*/true);
  std::mutex mu;
  std::vector<std::string> dialed;
  TransportOptions opts;
  opts.dialer = [&](const core::Context&, std::string_view network,
                    std::string_view address) -> core::Result<int> {
    {
      // The lock covers only the record and is released before the connection is made.
      std::lock_guard<std::mutex> lock(mu);
      dialed.push_back(std::string(network) + " " + std::string(address));
    }
    // Fails before a socket exists, so there is nothing to close on this path.
    if (address.starts_with("refused.invalid")) return core::Fail("dial through proxy: refused");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Whatever name was asked for, the connection goes to the loopback server; the name itself
    // lives on only in the record and in the Host header.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      // The descriptor is closed on failure; on success it is returned open and belongs to the
      // transport from then on.
      return core::Fail("connect failed");
    }
    return fd;
  };
  Client client(NewCurlTransport(opts));
  const std::string url = "http://api.example.invalid:8080/v1";
  // The second request must reuse the first connection, which is why this address appears only
  // once among the dialed ones.
  for (int i = 0; i < 2; ++i) {
    auto resp = client.Do(MustRequest("GET", url));
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  }
  ASSERT_EQ(server.Count(), 2u);
  EXPECT_EQ(server.Requests()[0].Header("Host"), "api.example.invalid:8080");

  auto refused = client.Do(MustRequest("GET", "http://refused.invalid/"));
  ASSERT_FALSE(refused.has_value());
  // The dialer's own message reaches the caller unchanged behind the usual method and URL.
  EXPECT_EQ(refused.error().Text(), "Get \"http://refused.invalid/\": dial through proxy: refused");

  std::lock_guard<std::mutex> lock(mu);
  // The port is always part of the address: 8080 comes from the URL, and 80 is filled in for a
  // plain http URL without one.
  EXPECT_EQ(dialed, (std::vector<std::string>{"tcp api.example.invalid:8080", "tcp refused.invalid:80"}));
}

// The limit counts the body as the caller gets it: decompressed when the
// transport asked for gzip itself, as sent otherwise.
TEST(ResponseBodyLimitTest, BodiesPastTheLimitFail) {
  struct Case {
    const char* name;
    std::string answer;  // everything after the status line
    bool own_accept_encoding;
    bool ok;
  };
  // One byte apart, so that the pair pins the limit exactly: 1000 bytes pass and 1001 fail.
  const std::string kilo(1000, 'a'), past(1001, 'a');
  const std::string zipped_kilo = Gzip(kilo), zipped_past = Gzip(past);
  // 100000 bytes that shrink to well below the limit, so this body passes only if it is measured
  // in its compressed form.
  const std::string zipped_huge = Gzip(std::string(100000, 'a'));
  // `extra` must end with its own line break, because the blank line that ends the headers follows
  // it directly.
  auto length = [](const std::string& body, const std::string& extra = "") {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
  };
  // The chunked answer declares no total: 3e8 is hexadecimal for 1000, and a chunk of one byte
  // follows, so the excess shows only while reading. The two inflated cases have the same small
  // size on the wire and differ by one byte after decompression.
  const std::vector<Case> cases = {
      {"declared, at the limit", length(kilo), false, true},
      {"declared, one past", length(past), false, false},
      {"chunked, one past", "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" + kilo + "\r\n1\r\na\r\n0\r\n\r\n",
       false, false},
      {"gzip, at the limit once inflated", length(zipped_kilo, "Content-Encoding: gzip\r\n"), false,
       true},
      {"gzip, one past once inflated", length(zipped_past, "Content-Encoding: gzip\r\n"), false,
       false},
      {"gzip the request asked for itself", length(zipped_huge, "Content-Encoding: gzip\r\n"), true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketServer server([&](int fd) {
      SocketServer::ReadHeaders(fd);
      SocketServer::Write(fd, "HTTP/1.1 200 OK\r\n" + c.answer);
      SocketServer::WaitForClose(fd);
    });
    TransportOptions opts;
    opts.max_body_bytes = 1000;
    Client client(NewCurlTransport(opts));
    Request req = MustRequest("GET", server.Url() + "/big");
    // A request that names its own encoding gets the body as it was sent, without decompression.
    if (c.own_accept_encoding) req.header.Set("Accept-Encoding", "gzip");
    auto resp = client.Do(req);
    if (c.ok) {
      ASSERT_TRUE(resp.has_value()) << resp.error().Text();
      EXPECT_LE(resp->body.size(), 1000u);
      continue;
    }
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Text(),
              "Get \"" + server.Url() + "/big\": response body too large (limit 1000 bytes)");
  }

  // The factory's clients take the limit from their options.
  SocketServer server([&](int fd) {
    SocketServer::ReadHeaders(fd);
    SocketServer::Write(fd, "HTTP/1.1 200 OK\r\n" + length(past));
    SocketServer::WaitForClose(fd);
  });
  Options opts;
  opts.MaxResponseBodyBytes = 1000;
  auto resp = MustNew(opts)->Do(MustRequest("GET", server.Url() + "/big"));
  ASSERT_FALSE(resp.has_value());
  // Checks that the option reaches the transport; the exact text is covered by the loop above.
  EXPECT_NE(resp.error().Text().find("response body too large"), std::string::npos)
      << resp.error().Text();
}

// Past the limit the transfer ends at once: the server, which would send
// 64 MiB, finds its connection closed long before.
TEST(ResponseBodyLimitTest, TheRestOfTheBodyIsNotRead) {
  constexpr size_t kTotal = size_t{64} << 20;
  // Both values are written by the server's handler and read by the test, hence the atomics.
  std::atomic<size_t> sent{0};
  std::atomic<bool> sent_all{false};
  SocketServer server([&](int fd) {
    SocketServer::ReadHeaders(fd);
    // With neither a length nor chunks the body lasts until the connection closes, so the client
    // cannot refuse it by its declared size and has to count.
    SocketServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n");
    const std::string block(64 << 10, ' ');
    while (sent < kTotal) {
      // Without MSG_NOSIGNAL, writing to the connection that the client closed would raise SIGPIPE
      // and end the whole test process.
      ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      // Leaving here keeps sent_all false, which is the outcome the test wants. A partial send is
      // fine, since the real count is added each time.
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    sent_all = true;
  });
  TransportOptions opts;
  opts.max_body_bytes = 1 << 20;
  Client client(NewCurlTransport(opts));
  auto resp = client.Do(MustRequest("GET", server.Url() + "/endless"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().Text().find("response body too large (limit 1048576 bytes)"),
            std::string::npos)
      << resp.error().Text();
  // Wait for the server's side to close before reading sent_all; checked earlier, it could be
  // false merely because the handler was still busy.
  ASSERT_TRUE(WaitUntil([&] { return server.open() == 0; })) << "the server still sends";
  // The byte count itself is not bounded here, because socket buffers take in more than the 1 MiB
  // that the client accepts.
  EXPECT_FALSE(sent_all) << sent << " bytes sent";
}

// A request whose context carries no deadline ends after the transport's
// limit; one with a deadline of its own keeps it.
TEST(RequestTimeoutTest, RequestsWithoutADeadlineAreBounded) {
  SocketServer silent([](int fd) { SocketServer::WaitForClose(fd); });
  TransportOptions opts;
  opts.request_timeout = milliseconds(200);
  Client client(NewCurlTransport(opts));

  auto resp = client.Do(MustRequest("GET", silent.Url() + "/never"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), "Get \"" + silent.Url() +
                                     "/never\": net/http: request not done within 200ms, the "
                                     "limit for requests without a deadline");
  // The kind is a timeout, yet the error is not ErrDeadlineExceeded, so callers can tell the
  // transport's limit from a deadline they set themselves.
  EXPECT_TRUE(core::HasKind(resp.error(), core::ErrorKind::kTimeout));
  EXPECT_FALSE(core::Is(resp.error(), core::ErrDeadlineExceeded()));
  EXPECT_TRUE(WaitUntil([&] { return silent.open() == 0; })) << "the connection stays open";

  // 600 ms is longer than the 200 ms limit, so the deadline error below shows that the request's
  // own deadline replaces the limit even when it allows more time.
  auto ctx = core::Context::Background().WithTimeout(milliseconds(600));
  auto own = NewRequest(ctx, "GET", silent.Url() + "/never");
  ASSERT_TRUE(own.has_value());
  auto bounded = client.Do(*own);
  ASSERT_FALSE(bounded.has_value());
  EXPECT_EQ(bounded.error().Text(), "Get \"" + silent.Url() + "/never\": context deadline exceeded");

  // A cancelled call reports its cancellation, not the limit.
  auto [cancellable, cancel] = core::Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    // 50 ms lets the request get under way and still comes well before the 200 ms limit.
    std::this_thread::sleep_for(milliseconds(50));
    cancel();
  });
  auto req = NewRequest(cancellable, "GET", silent.Url() + "/never");
  ASSERT_TRUE(req.has_value());
  auto cancelled = client.Do(*req);
  // The join has to come before the first ASSERT: a failing one returns at once, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(core::Is(cancelled.error(), core::ErrCanceled())) << cancelled.error().Text();
}

TEST(RequestLimitsTest, SettingsFromTheEnvironment) {
  struct Case {
    // A null pointer means that the variable is unset, which is not the same as set to an empty
    // string.
    const char* body_bytes;
    const char* timeout;
    int64_t want_bytes;
    core::Duration want_timeout;
  };
  // Only positive values that parse completely are taken. Zero, negative numbers, a unit suffix on
  // the byte count, free text and a number beyond the range of int64_t all fall back to the
  // default, and the two settings are judged separately.
  const Case cases[] = {
      {nullptr, nullptr, kDefaultMaxBodyBytes, kDefaultRequestTimeout},
      {"1073741824", "90s", int64_t{1} << 30, std::chrono::seconds(90)},
      {"1", "1ms", 1, milliseconds(1)},
      {"0", "0s", kDefaultMaxBodyBytes, kDefaultRequestTimeout},
      {"-5", "-1m", kDefaultMaxBodyBytes, kDefaultRequestTimeout},
      {"256MiB", "ten minutes", kDefaultMaxBodyBytes, kDefaultRequestTimeout},
      {"99999999999999999999", "", kDefaultMaxBodyBytes, kDefaultRequestTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body_bytes ? c.body_bytes : "unset") + " / " +
                 (c.timeout ? c.timeout : "unset"));
    // Every case sets or clears both variables, so nothing is left over from the case before.
    if (c.body_bytes) setenv(kMaxBodyBytesEnv, c.body_bytes, 1);
    else unsetenv(kMaxBodyBytesEnv);
    if (c.timeout) setenv(kRequestTimeoutEnv, c.timeout, 1);
    else unsetenv(kRequestTimeoutEnv);
    RequestLimits limits = RequestLimitsFromEnvironment();
    EXPECT_EQ(limits.max_body_bytes, c.want_bytes);
    EXPECT_EQ(limits.request_timeout, c.want_timeout);
  }
  // The environment belongs to the whole process, so the values of the last case would otherwise
  // reach tests that run later.
  unsetenv(kMaxBodyBytesEnv);
  unsetenv(kRequestTimeoutEnv);
}

}  // namespace
}  // namespace backend::httpclient
