// The real plugin against hostile remote APIs and hostile panel queries: an
// answer that inflates past the body limit, an answer that never ends, a
// remote that never answers a call without a deadline, and parameters of a
// megabyte. Each fails its own query with a clear, bounded error; the other
// queries of the call are answered, the plugin reads no further than its
// limit, holds no connection, and writes no log line of unbounded size.
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_client.h"
#include "plugin_process.h"
#include "running_plugin.h"
#include "settings.h"
#include "support/gzip.h"
#include "support/http_server_thread.h"
#include "support/stall_server.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::Gzip;
using testsupport::TempDir;
using testsupport::WaitFor;

// The plugin, started from its own copy of the plugin directory with `env`,
// and the host's connection to it; it is asked to stop when the object goes.
class PluginUnderTest {
 public:
  explicit PluginUnderTest(std::map<std::string, std::string> env)
      : plugin_(toolstest::CopyPluginDist(dir_.path()), std::move(env)) {}
  ~PluginUnderTest() {
    if (plugin_.ok()) (void)plugin_.client().Shutdown();
    if (plugin_.ok() && !plugin_.process().WaitExit(10s)) plugin_.process().Kill();
  }

  bool ok() const { return plugin_.ok(); }
  pluginhost::PluginProcess& process() { return plugin_.process(); }

  // QueryData with the given panel queries (refId to query JSON) and no
  // deadline, as a host may send it. Gives up after `limit` by ending the
  // plugin, so that a plugin that never answers fails the test instead of
  // hanging it.
  std::optional<pluginv2::QueryDataResponse> QueryWithoutDeadline(
      const std::vector<std::pair<std::string, std::string>>& queries,
      std::chrono::seconds limit = 30s) {
    pluginv2::QueryDataRequest req = Request(queries);
    auto stub = pluginv2::Data::NewStub(plugin_.client().channel());
    auto call = std::async(std::launch::async, [&] {
      grpc::ClientContext ctx;  // no deadline
      pluginv2::QueryDataResponse resp;
      grpc::Status st = stub->QueryData(&ctx, req, &resp);
      return st.ok() ? std::optional(resp) : std::nullopt;
    });
    if (call.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "QueryData did not return within " << limit.count() << " s";
      plugin_.process().Kill();
    }
    return call.get();
  }

  // The QueryData request of the given panel queries (refId to query JSON).
  static pluginv2::QueryDataRequest Request(
      const std::vector<std::pair<std::string, std::string>>& queries) {
    pluginhost::DataSourceSettings ds;
    ds.secure["mgmt.token"] = "secret-test-token";
    ds.updated_ms = 1714972089000;
    return toolstest::QueryRequest(ds, queries);
  }

  std::shared_ptr<grpc::Channel> channel() { return plugin_.client().channel(); }
  std::vector<std::string> log() const { return plugin_.log_lines(); }
  bool Logged(std::string_view text) const { return plugin_.Logged(text); }

 private:
  TempDir dir_{"vk-hostile-test-"};  // the plugin's own directory; it outlives the plugin
  toolstest::RunningPlugin plugin_;
};

// An API whose organisations inflate from about 10 KB to 8 MiB, whose
// projects are small, and whose functions answer with 64 MiB that the server
// writes as long as the client reads.
class HostileApi {
 public:
  HostileApi() {
    std::string orgs = "[";
    while (orgs.size() < (8u << 20)) orgs += R"({"id":"org-000000","name":"organisation"},)";
    orgs.back() = ']';
    zipped_orgs_ = Gzip(orgs, Z_BEST_COMPRESSION);
    server_.server().Get("/v1/organizations", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(zipped_orgs_, "application/octet-stream");
    });
    server_.server().Get("/v1/projects", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"([{"id":"p1","name":"one"}])", "application/octet-stream");
    });
    server_.server().Get(R"(/v1/projects/([^/]+)/functions)",
                [this](const httplib::Request&, httplib::Response& res) {
                  res.set_chunked_content_provider(
                      "application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                        static const std::string spaces(64 << 10, ' ');
                        const bool ok = offset == 0 ? sink.write("[", 1)
                                                    : sink.write(spaces.data(), spaces.size());
                        if (!ok) return false;
                        if (offset >= kEndless) {
                          sink.write("]", 1);
                          sent_all_ = true;
                          sink.done();
                        }
                        return true;
                      },
                      [this](bool) { finished_ = true; });
                });
    server_.Start();
  }

  std::string Url() const { return server_.Url(); }
  bool finished() const { return finished_; }
  bool sent_all() const { return sent_all_; }
  size_t zipped_size() const { return zipped_orgs_.size(); }

  static constexpr size_t kEndless = size_t{64} << 20;

 private:
  std::string zipped_orgs_;
  std::atomic<bool> finished_{false}, sent_all_{false};
  testsupport::HttpServerThread server_;  // last: stopped before the state its handlers use
};

TEST(HostileRemoteTest, AnswersPastTheBodyLimitFailAloneAndAreNotReadToTheEnd) {
  HostileApi api;
  PluginUnderTest plugin(
      {{"VT_KORIMO_API_URL", api.Url()}, {"VT_KORIMO_HTTP_MAX_BODY_BYTES", "1048576"}});
  ASSERT_TRUE(plugin.ok());
  auto resp = plugin.QueryWithoutDeadline({{"bomb", R"({"queryType":"organizations"})"},
                                           {"small", R"({"queryType":"projects"})"},
                                           {"endless", R"({"queryType":"functions","params":{"ref":"x"}})"}});
  ASSERT_TRUE(resp.has_value());
  ASSERT_LT(api.zipped_size(), 100u << 10);
  const std::string too_large = "response body too large (limit 1048576 bytes)";
  for (const char* ref : {"bomb", "endless"}) {
    SCOPED_TRACE(ref);
    ASSERT_TRUE(resp->responses().contains(ref));
    const pluginv2::DataResponse& r = resp->responses().at(ref);
    EXPECT_NE(r.error().find(too_large), std::string::npos) << r.error().substr(0, 500);
    EXPECT_EQ(r.frames_size(), 1);  // the error frame
  }
  const pluginv2::DataResponse& small = resp->responses().at("small");
  EXPECT_EQ(small.error(), "");
  EXPECT_EQ(small.status(), 200);
  // The endless answer was given up at the limit: the server's writes failed.
  ASSERT_TRUE(WaitFor([&] { return api.finished(); })) << "the server is still writing";
  EXPECT_FALSE(api.sent_all());
}

TEST(HostileRemoteTest, ACallWithoutDeadlineStopsAtTheRequestLimit) {
  testsupport::StallServer stalled;
  ASSERT_TRUE(stalled.ok());
  PluginUnderTest plugin(
      {{"VT_KORIMO_API_URL", stalled.Url()}, {"VT_KORIMO_HTTP_REQUEST_TIMEOUT", "300ms"}});
  ASSERT_TRUE(plugin.ok());
  auto resp = plugin.QueryWithoutDeadline({{"A", R"({"queryType":"projects"})"}});
  ASSERT_TRUE(resp.has_value());
  EXPECT_GE(stalled.Accepted(), 1);
  const pluginv2::DataResponse& a = resp->responses().at("A");
  EXPECT_EQ(a.error(), "error executing query projects. error: Get \"" + stalled.Url() +
                           "/v1/projects\": net/http: request not done within 300ms, the limit "
                           "for requests without a deadline");
  EXPECT_TRUE(WaitFor([&] { return stalled.Open() == 0; }))
      << stalled.Open() << " of " << stalled.Accepted() << " connections still open";
}

// A host that gives up on a call cancels it: the plugin lets go of the fetch
// it was waiting for then, long before the fetch's own limit, and logs the
// fetch as cancelled.
TEST(HostileRemoteTest, ACancelledCallLetsGoOfTheRemoteAtOnce) {
  testsupport::StallServer stalled;
  ASSERT_TRUE(stalled.ok());
  PluginUnderTest plugin(
      {{"VT_KORIMO_API_URL", stalled.Url()}, {"VT_KORIMO_HTTP_REQUEST_TIMEOUT", "120s"}});
  ASSERT_TRUE(plugin.ok());
  auto stub = pluginv2::Data::NewStub(plugin.channel());
  const pluginv2::QueryDataRequest req = PluginUnderTest::Request({{"A", R"({"queryType":"projects"})"}});
  grpc::ClientContext cc;  // no deadline
  auto call = std::async(std::launch::async, [&] {
    pluginv2::QueryDataResponse resp;
    return stub->QueryData(&cc, req, &resp);
  });
  const bool fetching = WaitFor([&] { return stalled.Accepted() >= 1; });
  cc.TryCancel();
  ASSERT_TRUE(fetching) << "the plugin never reached the remote";
  EXPECT_EQ(call.get().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(WaitFor([&] { return stalled.Open() == 0; }, 5s))
      << stalled.Open() << " of " << stalled.Accepted() << " connections still open";
  EXPECT_TRUE(WaitFor([&] { return plugin.Logged("/v1/projects\\\": context canceled\""); }, 5s));
}

// 64 KiB in a parameter: the error texts quote it cut, every log line stays
// small, and a request that got no answer is not logged as answered.
TEST(HostileRemoteTest, HugeParametersGiveBoundedErrorsAndLogLines) {
  testsupport::StallServer stalled;
  ASSERT_TRUE(stalled.ok());
  PluginUnderTest plugin(
      {{"VT_KORIMO_API_URL", stalled.Url()}, {"VT_KORIMO_HTTP_REQUEST_TIMEOUT", "300ms"}});
  ASSERT_TRUE(plugin.ok());
  const std::string huge(64 << 10, 'z');
  auto resp = plugin.QueryWithoutDeadline(
      {{"list", R"({"queryType":"functions","params":{"ref":[1,")" + huge + R"("]}})"},
       {"path", R"({"queryType":"functions","params":{"ref":")" + huge + R"("}})"},
       {"type", R"({"queryType":")" + huge + R"("})"}});
  ASSERT_TRUE(resp.has_value());
  struct Want {
    const char* ref;
    std::string starts;
  };
  const std::string url_start = "error executing query functions. error: Get \"" + stalled.Url() +
                                "/v1/projects/zzz";
  const Want wants[] = {
      {"list", "error while processing params: error parsing parameter \"ref\" as string, value: [1 zzz"},
      {"path", url_start},
      {"type", "definition not found for query zzz"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.ref);
    const std::string& error = resp->responses().at(w.ref).error();
    EXPECT_EQ(error.substr(0, w.starts.size()), w.starts);
    EXPECT_NE(error.find(" bytes cut)"), std::string::npos) << error.substr(0, 300);
    EXPECT_LT(error.size(), 8u << 10);
  }
  EXPECT_NE(resp->responses().at("path").error().find("request not done within 300ms"),
            std::string::npos) << resp->responses().at("path").error().substr(4000);

  ASSERT_TRUE(WaitFor([&] { return plugin.Logged("Plugin Request Completed"); }))
      << plugin.log().size() << " lines";
  for (const std::string& line : plugin.log()) {
    EXPECT_LT(line.size(), 32u << 10) << line.substr(0, 300);
  }
  EXPECT_TRUE(plugin.Logged("\"@message\":\"sending HTTP request\""));
  EXPECT_TRUE(plugin.Logged("\"@message\":\"HTTP request failed\""));
  EXPECT_FALSE(plugin.Logged("\"@message\":\"received HTTP response\""));
}

}  // namespace
