/*
 * Exercises client health checks end to end over loopback HTTP servers, from a spec and settings
 * to the status and message a caller sees. Most tests load a spec, build a client from it, run
 * CheckHealth through one helper, and compare the folded status and the exact message; the
 * recording server also shows which requests were sent. The two stall tests run the check on
 * another thread against a server that holds its answer, so that a check which never ends becomes
 * a test failure instead of a hang. Servers are declared before the clients that use them and so
 * outlive them.
 */
#include "pluginclient/health.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "httpclient/recording_server.h"
#include "queries/fixtures.h"
#include "sample_api.h"
#include "support/stall_server.h"

namespace pluginclient {
namespace {

using testing::Korimo;
using testing::MustLoad;
using testing::MustNew;
using testing::Settings;
using testing_support::ClosedPort;
using testing_support::RecordingServer;

// Uses EXPECT rather than ASSERT because it must return a value: when the response is missing, the
// caller goes on with a default result and its own comparisons run on that. A failed check is
// still expected to arrive as a response with an ERROR status, not as a call error.
backend::CheckHealthResult Check(Client& client, std::optional<backend::User> user = {}) {
  backend::CheckHealthRequest req;
  req.PluginContext.User = std::move(user);
  auto result = client.CheckHealth(core::Context::Background(), req);
  EXPECT_FALSE(result.error.has_value());
  EXPECT_TRUE(result.response.has_value());
  return result.response.value_or(backend::CheckHealthResult());
}

std::string StatusText(const backend::CheckHealthResult& r) {
  return std::string(backend::HealthStatusText(r.Status));
}

// The messages tell apart a server that answered from a check that failed by itself: a refused
// token yields the status code 401, while a missing token yields error text and no status code.
TEST(CheckHealthTest, CompiledInSpecAgainstTheManagementApi) {
  sampleapi::SampleApi api(sampleapi::Options{.token = "good"});
  ASSERT_TRUE(api.ok());
  struct Case {
    std::string name;
    backend::StringMap secrets;
    std::string status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"valid token", {{"mgmt.token", "good"}}, "OK",
       "health check succeeded for 'List all organizations' query"},
      {"refused token", {{"mgmt.token", "bad"}}, "ERROR",
       "health check failed for 'List all organizations' query (status code : 401)"},
      {"no token", {}, "ERROR",
       "health check failed for 'List all organizations' query (error: invalid/empty bearer token)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Secrets go in when the client is built, so each case needs a client of its own.
    auto client = MustNew(Korimo(api.base_url()), Settings("", c.secrets));
    ASSERT_NE(client, nullptr);
    backend::CheckHealthResult r = Check(*client);
    EXPECT_EQ(StatusText(r), c.status);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_TRUE(r.JSONDetails.empty());
  }
}

TEST(CheckHealthTest, SendsOneGetPerCheckWithDefaultsAsQueryValues) {
  RecordingServer server;
  server.SetHandler([](const testing_support::RecordedRequest& r, httplib::Response& res) {
    res.status = r.path == "/fail" ? 503 : 200;
    res.set_content("not even json", "text/plain");  // never examined
  });
  // "up" posts by definition but is checked with GET; its path placeholder
  // stays as written; every default becomes a query value, whatever its `in`.
  const std::string doc =
      R"({"name":"T","services":["s"],"$defs":{"services":{"s":{"type":"rest","servers":["srv"],)"
      R"("queries":["up"],"healthChecks":["up","fail","nodefault"]}},)"
      R"("servers":{"srv":{"url":")" + server.Url() + R"("}},"queries":{)"
      R"("up":{"name":"Up","path":"/up/{id}","method":"POST","params":[)"
      R"({"key":"id","in":"path","default":"7"},{"key":"n","type":"number","in":"body","default":2.5},)"
      R"({"key":"big","type":"number","in":"query","default":1000000},)"
      R"({"key":"tags","type":"array","in":"query","default":["a","b"]},)"
      R"({"key":"who","in":"query","default":"${__user.login}"},)"
      R"({"key":"opt","in":"query"},{"key":"blank","in":"query","default":""}]},)"
      R"("fail":{"path":"/fail"},)"
      R"("nodefault":{"name":"Needs","path":"/n","params":[{"key":"x","in":"query","required":true}]}}}})";
  auto client = MustNew(MustLoad(doc), Settings(""));
  ASSERT_NE(client, nullptr);
  backend::CheckHealthResult r = Check(*client, testing::UserNamed("ann"));
  EXPECT_EQ(StatusText(r), "ERROR");
  // Messages follow the order of the healthChecks list and are joined with ". ". The second query
  // has no name, so its id "fail" stands in. One failure is enough for ERROR, yet the later check
  // still runs and reports.
  EXPECT_EQ(r.Message,
            "health check succeeded for 'Up' query. "
            "health check failed for 'fail' query (status code : 503). "
            "health check failed while processing request params for 'Needs' query "
            "(error: missing query parameter\n\"x\" parameter missing and no default provided)");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);  // the check with a missing parameter sends nothing
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/up/%7Bid%7D");
  // Keys come out sorted. "opt" has no default and is dropped, while "blank" has an empty one and
  // is kept. 1000000 must not turn into exponent form, the array ["a","b"] becomes "[a b]" before
  // escaping, and the login macro takes "ann" from the request's user.
  EXPECT_EQ(reqs[0].query, "big=1000000&blank=&id=7&n=2.5&tags=%5Ba+b%5D&who=ann");
  EXPECT_EQ(reqs[0].body, "");
}

TEST(CheckHealthTest, FoldsTheServicesIntoOneResult) {
  RecordingServer server;
  server.Reply(200, "{}");
  const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort());
  // Service a has no health check, b has one that passes, and c has the same query pointed at the
  // refusing port, so disabling services in the settings selects the mix under test.
  const std::string doc =
      R"({"name":"T","services":["a","b","c"],"$defs":{"services":{)"
      R"("a":{"type":"rest","servers":["up"],"queries":["q"]},)"
      R"("b":{"type":"rest","servers":["up"],"queries":["q"],"healthChecks":["q"]},)"
      R"("c":{"type":"rest","servers":["down"],"queries":["q"],"healthChecks":["q"]}},)"
      R"("servers":{"up":{"url":")" + server.Url() + R"("},"down":{"url":")" + refused +
      R"("}},"queries":{"q":{"name":"Q","path":"/q"}}}})";
  const std::string none_msg = "ok: no health check configured for service 'a'";
  const std::string ok_msg = "health check succeeded for 'Q' query";

  // Without health checks and with a passing one: OK, both messages.
  auto two = MustNew(MustLoad(doc), Settings(R"({"services":{"c":{"disabled":true}}})"));
  ASSERT_NE(two, nullptr);
  backend::CheckHealthResult r = Check(*two);
  EXPECT_EQ(StatusText(r), "OK");
  // Either order of the two services is accepted, so the test does not depend on how they are
  // iterated.
  EXPECT_TRUE(r.Message == none_msg + ". " + ok_msg || r.Message == ok_msg + ". " + none_msg)
      << r.Message;

  // A refused connection fails its service and so the whole result.
  auto three = MustNew(MustLoad(doc), Settings(""));
  ASSERT_NE(three, nullptr);
  r = Check(*three);
  EXPECT_EQ(StatusText(r), "ERROR");
  EXPECT_NE(r.Message.find("health check failed for 'Q' query (error: "), std::string::npos)
      << r.Message;
  // A failing service does not hide the messages of the others.
  EXPECT_NE(r.Message.find(none_msg), std::string::npos);
  EXPECT_NE(r.Message.find(ok_msg), std::string::npos);

  // Every service disabled.
  auto none = MustNew(
      MustLoad(doc),
      Settings(R"({"services":{"a":{"disabled":true},"b":{"disabled":true},"c":{"disabled":true}}})"));
  ASSERT_NE(none, nullptr);
  r = Check(*none);
  EXPECT_EQ(StatusText(r), "OK");
  // With no service left there are no messages to join, and the text is plain "OK".
  EXPECT_EQ(r.Message, "OK");
}

TEST(CheckHealthTest, StalledApiEndsAtTheCallsDeadlineOrCancellation) {
  testsupport::StallServer stalled;
  ASSERT_TRUE(stalled.ok());
  auto client = MustNew(Korimo(stalled.Url()), Settings("", {{"mgmt.token", "t"}}));
  ASSERT_NE(client, nullptr);
  const std::string failed = "health check failed for 'List all organizations' query (error: Get \"" +
                             stalled.Url() + "/v1/organizations\": ";
  // The call gives up either at its deadline or when it is cancelled once its
  // request is waiting for the answer.
  const struct Case {
    const char* name;
    // An empty deadline selects the cancellation path below.
    std::optional<std::chrono::milliseconds> deadline;
    std::string error;
  } cases[] = {
      {"deadline", std::chrono::milliseconds(300), "context deadline exceeded"},
      {"cancelled while waiting", std::nullopt, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by both cases, so its counters are compared with their values at the
    // start of each case.
    const int open_before = stalled.Open();
    const int accepted_before = stalled.Accepted();
    auto [ctx, cancel] = core::Context::Background().WithCancel();
    if (c.deadline) ctx = ctx.WithTimeout(*c.deadline);
    auto result = std::async(std::launch::async, [&, ctx = ctx] {
      return client->CheckHealth(ctx, backend::CheckHealthRequest());
    });
    if (!c.deadline) {
      // Waits up to 1000 x 5 ms = 5 s for the connection to be accepted. Cancelling earlier could
      // end the call before it reached the server, and the accepted count at the end would fall
      // short.
      for (int i = 0; i < 1000 && stalled.Accepted() == accepted_before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      cancel();
    }
    const bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The future from std::async blocks in its destructor until the task returns, so leaving
    // through the ASSERT with a stuck check would hang the test. Hanging up first is meant to let
    // the task finish.
    if (!ended) stalled.Hangup();
    ASSERT_TRUE(ended) << "the health check does not end";
    auto r = result.get();
    ASSERT_TRUE(r.response.has_value());
    EXPECT_EQ(StatusText(*r.response), "ERROR");
    EXPECT_EQ(r.response->Message, failed + c.error + ")");
    // The request was abandoned, not left waiting on the connection.
    for (int i = 0; i < 1000 && stalled.Open() > open_before; ++i) {
      // The server notices the closed connection a little after the call returns, hence polling
      // for up to 10 s rather than checking once.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(stalled.Open(), open_before);
  }
  // One connection for each of the two cases: an abandoned check is not retried.
  EXPECT_EQ(stalled.Accepted(), 2);
}

// Calls RunHealthCheck directly to pass a limit of 300 ms. The background context never expires,
// so the deadline error can only come from that limit.
TEST(CheckHealthTest, EachCheckHasATimeLimitOfItsOwn) {
  testsupport::StallServer stalled;
  ASSERT_TRUE(stalled.ok());
  auto client = MustNew(Korimo(stalled.Url()), Settings("", {{"mgmt.token", "t"}}));
  ASSERT_NE(client, nullptr);
  const ServiceClient* service = client->FindService("mgmt");
  ASSERT_NE(service, nullptr);
  // Guards the front() call below, which is undefined on an empty list.
  ASSERT_FALSE(service->service_spec().HealthChecks.empty());
  // A call without a deadline still gets a verdict.
  auto outcome = std::async(std::launch::async, [&] {
    return RunHealthCheck(core::Context::Background(), *service,
                          service->service_spec().HealthChecks.front(), nullptr,
                          std::chrono::milliseconds(300));
  });
  const bool ended = outcome.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) stalled.Hangup();
  ASSERT_TRUE(ended) << "the health check does not end";
  HealthCheckOutcome o = outcome.get();
  EXPECT_EQ(o.status, backend::HealthStatus::kError);
  EXPECT_NE(o.message.find("context deadline exceeded"), std::string::npos) << o.message;
}

}  // namespace
}  // namespace pluginclient
