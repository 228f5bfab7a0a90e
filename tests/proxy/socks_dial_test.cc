// The SOCKS5 client and the instrumented dialer against a scripted SOCKS
// server on loopback (plain TCP, the allow-insecure road): what goes on the
// wire, each reply code and failure with its histogram code, the log lines,
// and the limits of a dial.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "backend/proxy/dialer.h"
#include "backend/proxy/instrumented.h"
#include "proxy/dial_metrics.h"
#include "support/log_capture.h"

namespace backend::proxy {
namespace {

using namespace std::literals;

// Reads exactly n bytes (empty on a short read).
std::string ReadN(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) return {};
    got += static_cast<size_t>(r);
  }
  return out;
}

void Send(int fd, std::string_view data) { (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

// A loopback server that runs `script` for every connection on a thread of
// its own and keeps what the scripts record. Destroying it closes the
// connections and joins the threads.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd, ScriptedServer& self)>;
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] {
          script_(fd, *this);
          ::shutdown(fd, SHUT_RDWR);  // the script is done: the client sees the end
        });
      }
    });
  }
  ~ScriptedServer() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Record(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    recorded_ += what;
  }
  std::string Recorded() {
    std::lock_guard<std::mutex> lock(mu_);
    return recorded_;
  }

 private:
  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::list<std::thread> threads_;
  std::string recorded_;
  std::thread acceptor_;
};

// The server side of a SOCKS5 exchange up to the CONNECT request, recorded;
// returns false when the client hung up.
bool ReadGreetingAuthAndRequest(int fd, ScriptedServer& self) {
  std::string hello = ReadN(fd, 2);
  if (hello.empty()) return false;
  std::string methods = ReadN(fd, static_cast<uint8_t>(hello[1]));
  self.Record(hello + methods);
  Send(fd, "\x05\x02"s);
  std::string auth = ReadN(fd, 2);
  if (auth.empty()) return false;
  std::string user = ReadN(fd, static_cast<uint8_t>(auth[1]));
  std::string plen = ReadN(fd, 1);
  std::string pass = ReadN(fd, static_cast<uint8_t>(plen[0]));
  self.Record(auth + user + plen + pass);
  Send(fd, "\x01\x00"s);
  std::string head = ReadN(fd, 4);
  if (head.empty()) return false;
  std::string addr;
  if (head[3] == 3) {
    std::string len = ReadN(fd, 1);
    addr = len + ReadN(fd, static_cast<uint8_t>(len[0]));
  } else {
    addr = ReadN(fd, head[3] == 1 ? 4 : 16);
  }
  self.Record(head + addr + ReadN(fd, 2));
  return true;
}

// A proxy that accepts and then echoes whatever the target would get.
void EchoProxy(int fd, ScriptedServer& self) {
  if (!ReadGreetingAuthAndRequest(fd, self)) return;
  Send(fd, "\x05\x00\x00\x03\x05proxy\x00\x50"s);  // a bound address by name
  char buf[256];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
    if (r <= 0) return;
    Send(fd, std::string_view(buf, static_cast<size_t>(r)));
  }
}

Options InsecureOptions(const std::string& address, const std::string& datasource,
                        core::Duration timeout = 5s) {
  Options o;
  o.Enabled = true;
  o.DatasourceName = datasource;
  o.DatasourceType = "test-type";
  o.Auth = AuthOptions{"ds-user", "s3cret-pw"};
  o.Timeouts = TimeoutOptions{timeout, 30s};
  o.ClientCfg = ClientCfg{.ProxyAddress = address, .AllowInsecure = true};
  return o;
}

TEST(SocksDialTest, ConnectsByNameAndCarriesTheTargetBytes) {
  ScriptedServer server(EchoProxy);
  auto dialer = NewSecureSocksProxyContextDialer(InsecureOptions(server.Address(), "ds-echo"));
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Text();
  auto fd = (*dialer)(core::Context::Background(), "tcp", "api.example.invalid:8443");
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  Send(*fd, "ping");
  EXPECT_EQ(ReadN(*fd, 4), "ping");
  ::close(*fd);
  // Greeting offers no auth and user/password; RFC 1929 credentials; a
  // CONNECT that names the host (address type 3), not a local lookup.
  EXPECT_EQ(server.Recorded(), "\x05\x02\x00\x02"s
                               "\x01\x07" "ds-user" "\x09" "s3cret-pw"s
                               "\x05\x01\x00\x03\x13" "api.example.invalid" "\x20\xfb"s);
  EXPECT_EQ(proxytest::DialCount("0", "ds-echo"), 1u);
}

// Each failure of the exchange, as the proxy causes it, with the code it is
// counted under.
TEST(SocksDialTest, FailuresAreCountedWithTheirCodes) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    std::string error_end;  // how the error text ends
    std::string code;
  };
  auto reply = [](uint8_t rep) {
    return [rep](int fd, ScriptedServer& self) {
      if (!ReadGreetingAuthAndRequest(fd, self)) return;
      Send(fd, "\x05"s + static_cast<char>(rep) + "\x00\x01\x00\x00\x00\x00\x00\x00"s);
    };
  };
  const std::vector<Case> cases = {
      {"general failure", reply(1), ": general SOCKS server failure", "1"},
      {"ruleset", reply(2), ": connection not allowed by ruleset", "2"},
      {"network unreachable", reply(3), ": network unreachable", "3"},
      {"host unreachable", reply(4), ": host unreachable", "4"},
      {"refused by the target", reply(5), ": connection refused", "5"},
      {"TTL", reply(6), ": TTL expired", "6"},
      {"command", reply(7), ": command not supported", "7"},
      {"address type", reply(8), ": address type not supported", "8"},
      {"unknown reply", reply(0x2a), ": unknown code: 42", "42"},
      {"wrong password",
       [](int fd, ScriptedServer&) {
         ReadN(fd, 4);
         Send(fd, "\x05\x02"s);
         ReadN(fd, 2 + 7 + 1 + 9);
         Send(fd, "\x01\x01"s);
       },
       ": username/password authentication failed", "socks_unknown_error"},
      {"no acceptable method",
       [](int fd, ScriptedServer&) {
         ReadN(fd, 4);
         Send(fd, "\x05\xff"s);
       },
       ": no acceptable authentication methods", "socks_unknown_error"},
      {"hangs up after the greeting",
       [](int fd, ScriptedServer&) { ReadN(fd, 4); },
       ": EOF", "eof_error"},
      {"hangs up inside a reply",
       [](int fd, ScriptedServer&) {
         ReadN(fd, 4);
         Send(fd, "\x05"s);
       },
       ": unexpected EOF", "eof_error"},
      {"not a SOCKS5 server",
       [](int fd, ScriptedServer&) {
         ReadN(fd, 4);
         Send(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
       },
       ": unexpected protocol version 72", "socks_unknown_error"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    const std::string ds = "ds-failure-" + std::to_string(n++);
    testsupport::LogCapture logs;
    auto dialer = NewInstrumentedDialer(
        ds, "test-type",
        *NewSecureSocksProxyContextDialer(InsecureOptions(server.Address(), ds + "-inner")),
        logs.logger);
    auto fd = dialer(core::Context::Background(), "tcp", "10.0.0.1:80");
    ASSERT_FALSE(fd.has_value());
    const std::string text = fd.error().Text();
    EXPECT_TRUE(text.starts_with("socks connect tcp " + server.Address() + "->10.0.0.1:80: ")) << text;
    EXPECT_TRUE(text.ends_with(c.error_end)) << text;
    EXPECT_EQ(DialCode(fd.error()), c.code);
    EXPECT_EQ(proxytest::DialCount(c.code, ds), 1u);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("@message":"received opErr from dialer")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("code":")" + c.code + "\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("addr":"10.0.0.1:80","code")"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("s3cret-pw"), std::string::npos) << lines[0];
    EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
  }
}

// A target the client cannot even ask for fails before any connection and
// is counted as a plain dial error.
TEST(SocksDialTest, InvalidTargetIsADialError) {
  std::atomic<int> connections{0};
  ScriptedServer server([&](int, ScriptedServer&) { ++connections; });
  testsupport::LogCapture logs;
  auto dialer = NewInstrumentedDialer(
      "ds-invalid", "test-type",
      *NewSecureSocksProxyContextDialer(InsecureOptions(server.Address(), "x")), logs.logger);
  auto fd = dialer(core::Context::Background(), "tcp", "no-port.example");
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().Text(),
            "socks connect tcp no-port.example: address no-port.example: missing port in address");
  EXPECT_EQ(proxytest::DialCount("dial_error", "ds-invalid"), 1u);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find(R"("@message":"received err from dialer")"), std::string::npos);
  EXPECT_EQ(connections.load(), 0);
}

// A context that is done before the dial returns its error at once and is
// not counted.
TEST(SocksDialTest, DoneContextIsNotCounted) {
  testsupport::LogCapture logs;
  std::atomic<int> inner_calls{0};
  auto dialer = NewInstrumentedDialer(
      "ds-done", "test-type",
      [&](const core::Context&, std::string_view, std::string_view) -> core::Result<int> {
        ++inner_calls;
        return -1;
      },
      logs.logger);
  auto [ctx, cancel] = core::Context::Background().WithCancel();
  cancel();
  auto fd = dialer(ctx, "tcp", "api:80");
  ASSERT_FALSE(fd.has_value());
  EXPECT_TRUE(core::Is(fd.error(), core::ErrCanceled()));
  EXPECT_EQ(inner_calls.load(), 0);
  EXPECT_EQ(proxytest::DialsOf("ds-done"), 0u);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find(
                R"("@level":"debug","@message":"context cancelled or deadline exceeded, returning context error")"),
            std::string::npos)
      << logs.lines()[0];
}

// A proxy that accepts and then says nothing: the proxy timeout bounds the
// whole dial, and the caller's cancellation ends it early.
TEST(SocksDialTest, StalledProxyIsBoundedByTheTimeoutAndTheCall) {
  ScriptedServer server([](int fd, ScriptedServer&) {
    char c;
    (void)::recv(fd, &c, 1, MSG_WAITALL);  // until the client goes
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  {
    auto dialer = NewSecureSocksProxyContextDialer(InsecureOptions(server.Address(), "ds-stall", 300ms));
    const auto start = std::chrono::steady_clock::now();
    auto fd = (*dialer)(core::Context::Background(), "tcp", "api:80");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(fd.has_value());
    EXPECT_TRUE(fd.error().Text().ends_with(": i/o timeout")) << fd.error().Text();
    EXPECT_TRUE(core::HasKind(fd.error(), core::ErrorKind::kTimeout));
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(proxytest::DialCount("io_timeout_error", "ds-stall"), 1u);
  }
  {
    // The call's deadline is a time limit as well.
    auto dialer = NewSecureSocksProxyContextDialer(InsecureOptions(server.Address(), "ds-stall-deadline", 0s));
    auto fd = (*dialer)(core::Context::Background().WithTimeout(200ms), "tcp", "api:80");
    ASSERT_FALSE(fd.has_value());
    EXPECT_TRUE(fd.error().Text().ends_with(": i/o timeout")) << fd.error().Text();
    EXPECT_TRUE(core::Is(fd.error(), core::ErrDeadlineExceeded()));
    EXPECT_EQ(proxytest::DialCount("io_timeout_error", "ds-stall-deadline"), 1u);
  }
  {
    auto dialer = NewSecureSocksProxyContextDialer(InsecureOptions(server.Address(), "ds-stall-cancel", 30s));
    auto [ctx, cancel] = core::Context::Background().WithCancel();
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(150ms);
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto fd = (*dialer)(ctx, "tcp", "api:80");
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(fd.has_value());
    EXPECT_TRUE(fd.error().Text().ends_with(": operation was canceled")) << fd.error().Text();
    EXPECT_TRUE(core::Is(fd.error(), core::ErrCanceled()));
    EXPECT_LT(took, 2s);
    EXPECT_EQ(proxytest::DialCount("context_canceled_error", "ds-stall-cancel"), 1u);
  }
}

}  // namespace
}  // namespace backend::proxy
