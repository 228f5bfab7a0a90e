// The metrics of the real plugin as the host collects them: started by the
// host's handshake, driven over its socket, every exposition checked by
// promtool, Prometheus' own parser of the text format.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "plugin_client.h"
#include "plugin_process.h"
#include "sample_api.h"
#include "settings.h"
#include "support/metric_sample.h"

namespace {
namespace fs = std::filesystem;

// Runs promtool check metrics over `text`; returns its complaints, empty when clean.
std::string Promtool(const std::string& text) {
  // mkstemp fills in the X's in place, so this must be a writable array. Afterwards it holds the
  // real file name, which both the shell command and unlink use.
  char path[] = "/tmp/vk-metrics-XXXXXX";
  int fd = mkstemp(path);
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
  // promtool reads the exposition from standard input. Its standard error is folded into the pipe,
  // so complaints on either stream end up in `out`.
  std::string cmd = std::string(VK_PROMTOOL) + " check metrics < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  int st = p ? pclose(p) : -1;
  // The file can go only after pclose has waited for the command, because the shell opens it by
  // name.
  unlink(path);
  // An empty result means clean to the caller, so a failure that printed nothing needs a text of
  // its own.
  if (st != 0 && out.empty()) out = "promtool failed";
  return st == 0 ? std::string() : out;
}

using testsupport::Sample;

// Each test gets a fresh fixture, hence its own API, plugin process and counters that start from
// nothing. `settings_` is sent with every request, so a test that edits it changes what the plugin
// sees from the next call on.
class PluginMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api_.ok());
    pluginhost::StartOptions so;
    so.executable = std::string(VK_PLUGIN_DIST_DIR) + "/vantor-korimo-datasource";
    so.env["VT_KORIMO_API_URL"] = api_.base_url();
    auto p = pluginhost::PluginProcess::Start(so);
    ASSERT_TRUE(p) << p.error().Text();
    process_ = std::move(*p);
    // The socket address is known only from the handshake, so the process has to be started first.
    auto c = pluginhost::PluginClient::Connect(process_->handshake().Target(), std::chrono::seconds(10));
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::move(*c);
    // The same token that `api_` is constructed with.
    settings_.secure["mgmt.token"] = "tok";
    settings_.updated_ms = 1000;
  }
  // Runs even when an assertion ended SetUp early, hence the null checks. Shutdown comes before
  // the wait, and a plugin that is still running after 10 seconds fails the check just as a
  // non-zero exit status does.
  void TearDown() override {
    if (client_) (void)client_->Shutdown();
    if (process_) {
      EXPECT_EQ(process_->WaitExit(std::chrono::seconds(10)), 0);
    }
  }
  std::string Collect() {
    pluginv2::CollectMetricsRequest req;
    auto r = client_->CollectMetrics(req);
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value. A failed call goes on with an empty text.
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    std::string text = r ? r->metrics().prometheus() : "";
    EXPECT_EQ(Promtool(text), "") << text;
    return text;
  }
  // Checks only that the gRPC call succeeded. An error inside the response for "A" is not looked
  // at, which lets a test send a query that is meant to fail.
  void Query(const std::string& json) {
    pluginv2::QueryDataRequest req;
    pluginhost::FillPluginContext(settings_, req.mutable_plugincontext());
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(json);
    q->mutable_timerange()->set_fromepochms(1700000000000);
    q->mutable_timerange()->set_toepochms(1700003600000);
    auto r = client_->QueryData(req);
    ASSERT_TRUE(r) << r.error().Text();
  }

  // Members are destroyed in reverse order: the client goes before the process, and the API
  // outlives both.
  sampleapi::SampleApi api_{{.token = "tok"}};
  std::unique_ptr<pluginhost::PluginProcess> process_;
  std::unique_ptr<pluginhost::PluginClient> client_;
  pluginhost::DataSourceSettings settings_;
};

// The counters accumulate over one plugin process, so each expected value depends on all the calls
// before it and the steps can't be reordered.
TEST_F(PluginMetricsTest, CollectionsFollowTheCalls) {
  std::string first = Collect();
  EXPECT_EQ(Sample(first, "plugins_datasource_instances_total"), 0) << first;
  EXPECT_EQ(Sample(first, "plugins_active_instances"), 0) << first;
  EXPECT_NE(first.find("process_start_time_seconds"), std::string::npos);
  EXPECT_NE(first.find("process_resident_memory_bytes"), std::string::npos);
  // The labelled request series are absent, not zero, until a first call creates them.
  EXPECT_EQ(first.find("vantor_plugin_request_total"), std::string::npos) << first;
  EXPECT_EQ(first.find("grpc_method=\"QueryData\""), std::string::npos) << first;

  // Only a downstream error: the call still succeeds on the wire.
  Query(R"({"queryType":"functions"})");
  std::string second = Collect();
  EXPECT_EQ(Sample(second, R"(vantor_plugin_request_total{endpoint="queryData",status="error",status_source="downstream"})"), 1)
      << second;
  EXPECT_EQ(Sample(second, R"(grpc_server_started_total{grpc_method="QueryData",grpc_service="pluginv2.Data",grpc_type="unary"})"), 1)
      << second;
  EXPECT_EQ(Sample(second, R"(grpc_server_handled_total{grpc_code="OK",grpc_method="QueryData",grpc_service="pluginv2.Data",grpc_type="unary"})"), 1)
      << second;
  EXPECT_EQ(Sample(second, R"(grpc_server_handling_seconds_count{grpc_method="QueryData",grpc_service="pluginv2.Data",grpc_type="unary"})"), 1)
      << second;
  EXPECT_EQ(Sample(second, "plugins_datasource_instances_total"), 1);
  EXPECT_EQ(Sample(second, "plugins_active_instances"), 1);
  // CollectMetrics itself is not a wrapped call.
  EXPECT_EQ(second.find("endpoint=\"collectMetrics\""), std::string::npos);

  // A stream call: the automatic manager has no stream support for this plugin.
  {
    auto stub = pluginv2::Stream::NewStub(client_->channel());
    grpc::ClientContext ctx;
    // This call bypasses the client wrapper, so it sets its own deadline to keep a silent plugin
    // from hanging the test.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    pluginv2::SubscribeStreamRequest req;
    pluginhost::FillPluginContext(settings_, req.mutable_plugincontext());
    pluginv2::SubscribeStreamResponse resp;
    auto st = stub->SubscribeStream(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  std::string third = Collect();
  EXPECT_EQ(Sample(third, R"(grpc_server_handled_total{grpc_code="Unimplemented",grpc_method="SubscribeStream",grpc_service="pluginv2.Stream",grpc_type="unary"})"), 1)
      << third;
  EXPECT_EQ(Sample(third, R"(vantor_plugin_request_total{endpoint="subscribeStream",status="error",status_source="plugin"})"), 1)
      << third;

  // Newer settings replace the instance: one more creation; the replaced one
  // is disposed 5 seconds later and the gauge returns to one.
  settings_.updated_ms = 2000;
  Query(R"({"queryType":"organizations"})");
  std::string fourth = Collect();
  EXPECT_EQ(Sample(fourth, "plugins_datasource_instances_total"), 2) << fourth;
  // Starts at a value the gauge can't have, so the loop collects at least once.
  double active = -1;
  // 100 rounds of 100 ms wait at least 10 seconds in total, well past the 5-second disposal delay,
  // and the loop ends as soon as the gauge reads 1.
  for (int i = 0; i < 100 && active != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    active = Sample(Collect(), "plugins_active_instances");
  }
  EXPECT_EQ(active, 1);
}

}  // namespace
