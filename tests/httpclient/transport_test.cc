#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "backend/httpclient/curl_transport.h"
#include "backend/httpclient/http.h"
#include "support/gzip.h"
#include "httpclient/must.h"
#include "httpclient/recording_server.h"

namespace backend::httpclient {
namespace {

using testing_support::ClosedPort;
using testing_support::RecordedRequest;
using testing_support::RecordingServer;

using testsupport::Gzip;

using testing_support::MustRequest;

// A handler that holds the answer until the test releases it (or 10 s pass).
struct Gate {
  std::atomic<bool> released{false};
  void Wait() {
    for (int i = 0; i < 1000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};

TEST(TransportTest, GetSendsPlainHttp11Request) {
  RecordingServer server;
  server.SetHandler([](const RecordedRequest&, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Answer", "42");
    res.set_content(R"({"ok":true})", "application/vnd.test");
  });
  Request req = MustRequest("GET", server.Url() + "/v1/a%2Fb?x=1&y=a+b");
  req.header.Add("x-custom", "v1");
  req.header.Add("X-Custom", "v2");
  auto resp = DefaultClient()->Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 201);
  EXPECT_EQ(resp->status, "201 Created");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->header.Get("X-Answer"), "42");
  EXPECT_EQ(resp->body, R"({"ok":true})");
  EXPECT_EQ(resp->content_length, 11);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/a%2Fb");
  EXPECT_EQ(reqs[0].query, "x=1&y=a+b");
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(reqs[0].HasHeader("Accept"));
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  EXPECT_EQ(reqs[0].Header("User-Agent"), "vantor-korimo-datasource");
  auto range = reqs[0].headers.equal_range("X-Custom");
  std::vector<std::string> values;
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
  EXPECT_EQ(values, (std::vector<std::string>{"v1", "v2"}));
}

TEST(TransportTest, PostBodies) {
  RecordingServer server;
  // Declared length.
  auto a = DefaultClient()->Do(MustRequest("POST", server.Url() + "/p", std::string(R"({"a":1})")));
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  // Unknown length: sent chunked.
  Request chunked = MustRequest("POST", server.Url() + "/p", std::string(R"({"b":[]})"));
  chunked.body_length_unknown = true;
  auto b = DefaultClient()->Do(chunked);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  // Other methods keep their name.
  auto c = DefaultClient()->Do(MustRequest("PUT", server.Url() + "/p", std::string("x")));
  ASSERT_TRUE(c.has_value());
  auto d = DefaultClient()->Do(MustRequest("DELETE", server.Url() + "/p"));
  ASSERT_TRUE(d.has_value());

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].Header("Content-Length"), "7");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[1].body, R"({"b":[]})");
  EXPECT_EQ(reqs[1].Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(reqs[1].HasHeader("Content-Length"));
  EXPECT_FALSE(reqs[1].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].body, "x");
  EXPECT_EQ(reqs[3].method, "DELETE");
  EXPECT_EQ(reqs[3].body, "");
}

TEST(TransportTest, GzipAnswersAreDecompressedUnlessTheRequestAskedItself) {
  RecordingServer server;
  const std::string zipped = Gzip(R"([{"id":1}])");
  server.SetHandler([&](const RecordedRequest&, httplib::Response& res) {
    res.status = 200;
    res.set_header("Content-Encoding", "gzip");
    // A type the test server would not compress again by itself.
    res.set_content(zipped, "application/octet-stream");
  });
  auto resp = DefaultClient()->Do(MustRequest("GET", server.Url() + "/z"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->body, R"([{"id":1}])");
  EXPECT_TRUE(resp->uncompressed);
  EXPECT_FALSE(resp->header.Has("Content-Encoding"));
  EXPECT_EQ(resp->content_length, -1);

  Request own = MustRequest("GET", server.Url() + "/z");
  own.header.Set("Accept-Encoding", "gzip");
  auto raw = DefaultClient()->Do(own);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->body, zipped);
  EXPECT_FALSE(raw->uncompressed);
}

TEST(TransportTest, ConnectionsArePooled) {
  RecordingServer server(/*keep_alive=*/true);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(DefaultClient()->Do(MustRequest("GET", server.Url() + "/r")).has_value());
  }
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(reqs[1].remote_port, reqs[2].remote_port);
}

TEST(TransportTest, FollowsRedirects) {
  RecordingServer server;
  server.SetHandler([](const RecordedRequest& r, httplib::Response& res) {
    if (r.path == "/old") {
      res.status = 302;
      res.set_header("Location", "/new");
      return;
    }
    res.status = 200;
    res.set_content("moved", "text/plain");
  });
  auto resp = DefaultClient()->Do(MustRequest("GET", server.Url() + "/old"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->body, "moved");
  EXPECT_EQ(server.Count(), 2u);
}

TEST(TransportTest, CredentialsDoNotFollowRedirectsToAnotherServer) {
  RecordingServer other;
  RecordingServer server;
  server.SetHandler([&](const RecordedRequest&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", other.Url() + "/elsewhere");
  });
  Request req = MustRequest("GET", server.Url() + "/start");
  req.header.Set("Authorization", "Bearer secret-token");
  auto resp = DefaultClient()->Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(server.Requests().at(0).Header("Authorization"), "Bearer secret-token");
  ASSERT_EQ(other.Count(), 1u);
  EXPECT_FALSE(other.Requests()[0].HasHeader("Authorization"));
}

TEST(TransportTest, FailuresReadLikeWebClientErrors) {
  const int port = ClosedPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto refused = DefaultClient()->Do(MustRequest("GET", url));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "Get \"" + url + "\": dial tcp 127.0.0.1:" +
                                        std::to_string(port) + ": connect: connection refused");
  EXPECT_TRUE(core::HasKind(refused.error(), core::ErrorKind::kConnectionRefused));
  EXPECT_TRUE(core::HasKind(refused.error(), core::ErrorKind::kNetwork));
  EXPECT_TRUE(core::HasKind(refused.error(), core::ErrorKind::kUrlRequest));

  auto no_scheme = DefaultClient()->Do(MustRequest("GET", "/v1/projects"));
  ASSERT_FALSE(no_scheme.has_value());
  EXPECT_EQ(no_scheme.error().Text(), R"(Get "/v1/projects": unsupported protocol scheme "")");

  auto post = DefaultClient()->Do(MustRequest("POST", "ftp://h/x"));
  ASSERT_FALSE(post.has_value());
  EXPECT_EQ(post.error().Text(), R"(Post "ftp://h/x": unsupported protocol scheme "ftp")");

  // The password of a URL never appears in the error.
  auto secret = DefaultClient()->Do(
      MustRequest("GET", "http://u:hunter2@127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().Text().find("hunter2"), std::string::npos) << secret.error().Text();

  RecordingServer server;
  Request injected = MustRequest("GET", server.Url() + "/");
  injected.header.Set("X-Evil", "a\r\nX-Injected: 1");
  auto bad = DefaultClient()->Do(injected);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "Get \"" + server.Url() + "/\": invalid header field value for \"X-Evil\"");
  EXPECT_EQ(server.Count(), 0u);

  EXPECT_EQ(NewRequest(core::Context::Background(), "G ET", "http://h/").error().Text(),
            R"(invalid method "G ET")");
}

TEST(TransportTest, CancellationAbortsTheTransfer) {
  RecordingServer server;
  Gate gate;
  server.SetHandler([&](const RecordedRequest&, httplib::Response& res) {
    gate.Wait();
    res.status = 200;
    res.set_content("late", "text/plain");
  });
  auto [ctx, cancel] = core::Context::Background().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    while (server.Count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto resp = DefaultClient()->Do(MustRequest("GET", server.Url() + "/slow", std::nullopt, ctx));
  gate.released = true;
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(core::Is(resp.error(), core::ErrCanceled())) << resp.error().Text();
  EXPECT_EQ(resp.error().Text(), "Get \"" + server.Url() + "/slow\": context canceled");

  // An already cancelled context sends nothing.
  auto before = server.Count();
  auto again = DefaultClient()->Do(MustRequest("GET", server.Url() + "/slow", std::nullopt, ctx));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(server.Count(), before);
}

TEST(TransportTest, DeadlinesOfTheContextAndTheClient) {
  RecordingServer server;
  Gate gate;
  server.SetHandler([&](const RecordedRequest&, httplib::Response& res) {
    gate.Wait();
    res.status = 200;
  });
  auto ctx = core::Context::Background().WithTimeout(std::chrono::milliseconds(200));
  auto resp = DefaultClient()->Do(MustRequest("GET", server.Url() + "/slow", std::nullopt, ctx));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(core::Is(resp.error(), core::ErrDeadlineExceeded())) << resp.error().Text();
  EXPECT_TRUE(core::HasKind(resp.error(), core::ErrorKind::kDeadlineExceeded));

  Client limited(DefaultTransport(), std::chrono::milliseconds(200));
  auto lim = limited.Do(MustRequest("GET", server.Url() + "/slow"));
  gate.released = true;
  ASSERT_FALSE(lim.has_value());
  EXPECT_TRUE(core::HasKind(lim.error(), core::ErrorKind::kDeadlineExceeded)) << lim.error().Text();
}

TEST(TransportTest, ResponseHeaderTimeout) {
  RecordingServer server;
  Gate gate;
  server.SetHandler([&](const RecordedRequest&, httplib::Response& res) { gate.Wait(); });
  TransportOptions opts;
  opts.response_header_timeout = std::chrono::milliseconds(200);
  Client client(NewCurlTransport(opts));
  auto resp = client.Do(MustRequest("GET", server.Url() + "/slow"));
  gate.released = true;
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(),
            "Get \"" + server.Url() + "/slow\": timeout awaiting response headers");
  EXPECT_TRUE(core::HasKind(resp.error(), core::ErrorKind::kTimeout));
}

TEST(TransportTest, ProxyFromConfiguration) {
  RecordingServer proxy;
  proxy.Reply(200, "via proxy", "text/plain");
  TransportOptions opts;
  opts.proxy = ProxyConfig(proxy.Url(), "", "");
  Client client(NewCurlTransport(opts));
  auto resp = client.Do(MustRequest("GET", "http://api.example.invalid/v1/projects?a=1"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->body, "via proxy");
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "http://api.example.invalid/v1/projects?a=1");

  // Loopback targets bypass the proxy.
  RecordingServer direct;
  ASSERT_TRUE(client.Do(MustRequest("GET", direct.Url() + "/d")).has_value());
  EXPECT_EQ(direct.Count(), 1u);
  EXPECT_EQ(proxy.Count(), 1u);
}

TEST(TransportTest, HostOverride) {
  RecordingServer server;
  Request req = MustRequest("GET", server.Url() + "/h");
  req.host = "virtual.example";
  ASSERT_TRUE(DefaultClient()->Do(req).has_value());
  EXPECT_EQ(server.Requests().at(0).Header("Host"), "virtual.example");
}

}  // namespace
}  // namespace backend::httpclient
