// The plugin executable under the faults a host and its machine bring:
// replies larger than gRPC may send, a host that dies or stops it with a
// signal, a host that never reads the stdio stream, and data sources that
// come and go. Each test starts the real binary over its socket.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_client.h"
#include "plugin_process.h"
#include "running_plugin.h"
#include "settings.h"
#include "support/http_server_thread.h"
#include "support/metric_sample.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using toolstest::QueryRequest;

const std::string kPluginExe = std::string(VK_PLUGIN_DIST_DIR) + "/vantor-korimo-datasource";

using testsupport::ReadText;
using testsupport::Sample;
using testsupport::TempDir;
using testsupport::WaitFor;

// A JSON array of about `bytes` bytes of organisation records.
std::string Organisations(size_t bytes) {
  std::string out = "[";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":"org-)" + std::to_string(i) + R"(","name":"Organisation )" + std::to_string(i) + R"("})";
  }
  return out + "]";
}

// A loopback API in the shape of the Korimo management API: a small
// organisations list and a large projects list.
class Api {
 public:
  Api() {
    server_.server().Get("/v1/organizations", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(Organisations(200), "application/json");
    });
    server_.server().Get("/v1/projects", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(Organisations(40 * 1024), "application/json");
    });
    server_.Start();
  }
  std::string Url() const { return server_.Url(); }

 private:
  testsupport::HttpServerThread server_;
};

// A plugin started as the host starts it, and the host's connection. Its log
// lines (the original standard error) are kept.
class Plugin : public toolstest::RunningPlugin {
 public:
  explicit Plugin(std::map<std::string, std::string> env)
      : RunningPlugin(kPluginExe, std::move(env)) {}
  std::string Metrics() {
    auto r = client().CollectMetrics({});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->metrics().prometheus() : "";
  }
  // Stops it through the controller; its exit status, or -1 when it does not end.
  int Stop() {
    core::Status st = client().Shutdown();
    EXPECT_TRUE(st) << st.error().Text();
    return process().WaitExit(10s).value_or(-1);
  }
};

pluginhost::DataSourceSettings DataSource(int64_t id) {
  pluginhost::DataSourceSettings ds;
  ds.id = id;
  ds.uid = "ds-" + std::to_string(id);
  ds.secure["mgmt.token"] = "tok";
  ds.updated_ms = 1714972089000;
  return ds;
}


// ---------------------------------------------------------------- reply size

TEST(ReplySizeTest, AQueryThatWouldMakeTheReplyTooLargeFailsAlone) {
  Api api;
  Plugin plugin({{"VT_KORIMO_API_URL", api.Url()}, {"VT_KORIMO_GRPC_MAX_SEND_MSG_SIZE", "16384"}});
  ASSERT_TRUE(plugin.ok());
  // Each projects answer alone is larger than the limit; the organisations
  // answers fit together.
  auto r = plugin.client().QueryData(QueryRequest(DataSource(1), {{"A", R"({"queryType":"organizations"})"},
                                                                  {"B", R"({"queryType":"projects"})"},
                                                                  {"C", R"({"queryType":"organizations"})"},
                                                                  {"D", R"({"queryType":"projects"})"}}));
  ASSERT_TRUE(r) << r.error().Text() << "\n" << plugin.log();
  ASSERT_EQ(r->responses_size(), 4);
  for (const char* ref : {"A", "C"}) {
    const pluginv2::DataResponse& ok = r->responses().at(ref);
    EXPECT_EQ(ok.error(), "") << ref;
    EXPECT_EQ(ok.status(), 200) << ref;
    EXPECT_EQ(ok.frames_size(), 1) << ref;
  }
  for (const char* ref : {"B", "D"}) {
    const pluginv2::DataResponse& cut = r->responses().at(ref);
    EXPECT_EQ(cut.error().rfind("response too large: ", 0), 0u) << ref << ": " << cut.error();
    EXPECT_NE(cut.error().find(" bytes, limit 16384"), std::string::npos) << cut.error();
    EXPECT_EQ(cut.frames_size(), 0) << ref;
    EXPECT_EQ(cut.errorsource(), "plugin") << ref;
    EXPECT_EQ(cut.status(), 500) << ref;
  }
  EXPECT_LE(r->ByteSizeLong(), 16384u);
  // The call counts as failed by the plugin.
  EXPECT_EQ(Sample(plugin.Metrics(),
                   R"(vantor_plugin_request_total{endpoint="queryData",status="error",status_source="plugin"})"),
            1);
  EXPECT_EQ(plugin.Stop(), 0);
}

// ---------------------------------------------------------------- ends of serving

TEST(StopTest, TermHupAndQuitStopAsShutdownDoesAndInterruptIsIgnored) {
  struct Case {
    int signal;
    bool stops;
  };
  for (const Case& c : {Case{SIGTERM, true}, Case{SIGHUP, true}, Case{SIGQUIT, true}, Case{SIGINT, false}}) {
    SCOPED_TRACE(strsignal(c.signal));
    Plugin plugin({});
    ASSERT_TRUE(plugin.ok());
    const std::string socket = plugin.process().handshake().address;
    ASSERT_TRUE(fs::exists(socket));
    kill(plugin.process().pid(), c.signal);
    if (c.stops) {
      EXPECT_EQ(plugin.process().WaitExit(10s), 0) << plugin.log();
      EXPECT_FALSE(fs::exists(socket));
      EXPECT_NE(plugin.log().find("Plugin server exited"), std::string::npos) << plugin.log();
    } else {
      EXPECT_TRUE(WaitFor([&] {
        return plugin.log().find("plugin received interrupt signal, ignoring") != std::string::npos;
      })) << plugin.log();
      auto health = plugin.client().Health();
      EXPECT_TRUE(health && *health);
      EXPECT_EQ(plugin.Stop(), 0);
    }
  }
}

// The plugin is started by a shell standing in for the host; the test is the
// subreaper that inherits the plugin when that shell dies.
TEST(StopTest, APluginWhoseHostDiedStopsAndRemovesItsSocket) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct ResetSubreaper {
    ~ResetSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } reset;
  TempDir dir("vk-reliability-");
  const fs::path out = dir.path() / "out", err = dir.path() / "err", pid_file = dir.path() / "pid";
  std::vector<std::string> args = {"/bin/sh", "-c",
                                   R"("$0" >"$1" 2>"$2" </dev/null & echo $! >"$3"; exec sleep 600)",
                                   kPluginExe, out.string(), err.string(), pid_file.string()};
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  env_store.push_back("vantor_plugin_type=datasource");
  env_store.push_back("PLUGIN_PROTOCOL_VERSIONS=2");
  env_store.push_back("PLUGIN_UNIX_SOCKET_DIR=" + dir.path().string());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t host = -1;
  ASSERT_EQ(posix_spawn(&host, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);

  pid_t plugin = -1;
  ASSERT_TRUE(WaitFor([&] {
    std::string text = ReadText(pid_file);
    if (text.empty() || text.back() != '\n') return false;
    plugin = static_cast<pid_t>(std::stol(text));
    return true;
  }));
  struct KillLeftover {
    pid_t& pid;
    ~KillLeftover() {
      if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } leftover{plugin};
  ASSERT_TRUE(WaitFor([&] { return ReadText(out).find('\n') != std::string::npos; })) << ReadText(err);
  auto hs = pluginhost::ParseHandshake(ReadText(out));
  ASSERT_TRUE(hs) << hs.error().Text();
  {
    auto client = pluginhost::PluginClient::Connect(hs->Target(), 10s);
    ASSERT_TRUE(client) << client.error().Text();
    auto health = (*client)->Health();
    ASSERT_TRUE(health && *health);
  }
  ASSERT_TRUE(fs::exists(hs->address));

  kill(host, SIGKILL);
  ASSERT_EQ(waitpid(host, nullptr, 0), host);
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return waitpid(plugin, &status, WNOHANG) == plugin; }))
      << "the plugin outlived its host\n" << ReadText(err);
  const pid_t reaped = plugin;
  plugin = -1;
  ASSERT_TRUE(WIFEXITED(status)) << "pid " << reaped << " ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(hs->address));
  EXPECT_NE(ReadText(err).find("parent process exited, stopping"), std::string::npos) << ReadText(err);
}

// ---------------------------------------------------------------- stdio stream

// gRPC's own tracing writes to standard error, which after the handshake is
// the stdio stream; this host never opens that stream.
TEST(StdioTest, AHostThatNeverReadsTheStdioStreamDoesNotHoldUpCalls) {
  Plugin plugin({{"GRPC_VERBOSITY", "DEBUG"}, {"GRPC_TRACE", "api,http,tcp"}});
  ASSERT_TRUE(plugin.ok());
  plugin.client().set_timeout(5s);
  // Far more trace output than a pipe holds.
  for (int i = 0; i < 100; ++i) {
    auto r = plugin.client().CollectMetrics({});
    ASSERT_TRUE(r) << "call " << i << ": " << r.error().Text();
  }
  EXPECT_TRUE(WaitFor([&] { return plugin.log().find(R"("@message":"stdio output dropped")") != std::string::npos; }))
      << plugin.log().substr(0, 2000);
  EXPECT_NE(plugin.log().find(R"("channel":"stderr")"), std::string::npos);
  EXPECT_EQ(plugin.Stop(), 0);
}

// ---------------------------------------------------------------- instance cache

TEST(InstanceCacheTest, IdleInstancesAreDroppedAndRebuiltWithTheGaugeFollowing) {
  Api api;
  Plugin plugin({{"VT_KORIMO_API_URL", api.Url()}, {"VT_KORIMO_INSTANCE_IDLE_TIMEOUT", "200ms"}});
  ASSERT_TRUE(plugin.ok());
  auto query = [&](int64_t id) {
    auto r = plugin.client().QueryData(QueryRequest(DataSource(id), {{"A", R"({"queryType":"organizations"})"}}));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->responses().at("A").error(), "");
  };
  for (int64_t id = 1; id <= 3; ++id) query(id);
  std::string metrics = plugin.Metrics();
  EXPECT_EQ(Sample(metrics, "plugins_datasource_instances_total"), 3) << metrics;
  EXPECT_LE(Sample(metrics, "plugins_active_instances"), 3) << metrics;

  EXPECT_TRUE(WaitFor([&] { return Sample(plugin.Metrics(), "plugins_active_instances") == 0; }))
      << plugin.Metrics();
  query(1);
  metrics = plugin.Metrics();
  EXPECT_EQ(Sample(metrics, "plugins_datasource_instances_total"), 4) << metrics;
  EXPECT_EQ(plugin.Stop(), 0);
}

}  // namespace
