// Calls that meet a stalled remote API, and Shutdown of the controller while
// calls are still open, through the real executables: the plugin (a health
// check against a server that accepts and never answers) and the serving
// test plugin (a call that ignores its cancellation). Whatever is in flight,
// Shutdown ends the process promptly with status 0 and removes its socket.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_client.h"
#include "plugin_process.h"
#include "settings.h"
#include "support/stall_server.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::TempDir;
using testsupport::WaitFor;

// A started plugin and the host's connection to it. The plugin's log lines
// (its original standard error) and what it writes to standard error after
// the handshake (the stdio stream) are kept for the checks.
class RunningPlugin {
 public:
  RunningPlugin(const std::string& executable, std::map<std::string, std::string> env) {
    pluginhost::StartOptions so;
    so.executable = executable;
    so.env = std::move(env);
    so.on_stderr_line = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += std::string(line) + "\n";
    };
    auto p = pluginhost::PluginProcess::Start(so);
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return;
    }
    process_ = std::move(*p);
    auto c = pluginhost::PluginClient::Connect(process_->handshake().Target(), 10s);
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      return;
    }
    client_ = std::move(*c);
    client_->StartStdio([this](int channel, std::string_view data) {
      std::lock_guard lock(mu_);
      if (channel == 2) stdio_err_.append(data);
    });
  }

  bool ok() const { return client_ != nullptr; }
  pluginhost::PluginClient& client() { return *client_; }
  pluginhost::PluginProcess& process() { return *process_; }
  std::string log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::string stdio_err() const {
    std::lock_guard lock(mu_);
    return stdio_err_;
  }

 private:
  mutable std::mutex mu_;
  std::string log_, stdio_err_;
  std::unique_ptr<pluginhost::PluginProcess> process_;  // destroyed last: it kills a plugin left running
  std::unique_ptr<pluginhost::PluginClient> client_;
};

pluginhost::DataSourceSettings WithToken() {
  pluginhost::DataSourceSettings ds;
  ds.secure["mgmt.token"] = "secret-test-token";
  ds.updated_ms = 1714972089000;
  return ds;
}

// Asks the plugin to stop and returns its exit status, or nullopt when it
// does not end within ten seconds.
std::optional<int> ShutdownAndWait(RunningPlugin& plugin) {
  core::Status st = plugin.client().Shutdown();
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return plugin.process().WaitExit(10s);
}

TEST(ShutdownTest, StalledApiHoldsNoHealthCheckAndShutdownEndsTheOpenOne) {
  testsupport::StallServer stalled;
  ASSERT_TRUE(stalled.ok());
  TempDir dir;
  fs::path plugin_dir = dir.path() / "vantor-korimo-datasource";
  fs::copy(VK_PLUGIN_DIST_DIR, plugin_dir, fs::copy_options::recursive);
  RunningPlugin plugin((plugin_dir / "vantor-korimo-datasource").string(),
                       {{"VT_KORIMO_API_URL", stalled.Url()}});
  ASSERT_TRUE(plugin.ok());
  pluginv2::CheckHealthRequest req;
  pluginhost::FillPluginContext(WithToken(), req.mutable_plugincontext());

  // Checks whose call times out let go of their remote request. The plugin
  // sees the same deadline, so its ERROR verdict may still beat the host's
  // own timeout.
  plugin.client().set_timeout(300ms);
  for (int i = 0; i < 5; ++i) {
    auto r = plugin.client().CheckHealth(req);
    if (r.has_value()) {
      EXPECT_EQ(r->status(), pluginv2::CheckHealthResponse::ERROR);
      EXPECT_NE(r->message().find("context deadline exceeded"), std::string::npos) << r->message();
    } else {
      EXPECT_EQ(core::GrpcCode(r.error()), static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED))
          << r.error().Text();
    }
  }
  EXPECT_GE(stalled.Accepted(), 1);
  EXPECT_TRUE(WaitFor([&] { return stalled.Open() == 0; }))
      << stalled.Open() << " of " << stalled.Accepted() << " remote requests still wait";

  // A check without a deadline is in flight when the host shuts the plugin down.
  plugin.client().set_timeout(60s);
  const int accepted = stalled.Accepted();
  auto open_call = std::async(std::launch::async, [&] { return plugin.client().CheckHealth(req); });
  ASSERT_TRUE(WaitFor([&] { return stalled.Accepted() > accepted; }));
  const std::string socket = plugin.process().handshake().address;
  ASSERT_TRUE(fs::exists(socket));
  std::optional<int> status = ShutdownAndWait(plugin);
  if (!status) plugin.process().Kill();  // so that the open call ends too
  ASSERT_TRUE(status.has_value()) << "the plugin did not end after Shutdown\n" << plugin.log();
  EXPECT_EQ(*status, 0) << plugin.log();
  EXPECT_FALSE(fs::exists(socket));
  ASSERT_EQ(open_call.wait_for(10s), std::future_status::ready);
  auto cut = open_call.get();
  EXPECT_FALSE(cut.has_value()) << "the open call is cut off, yet answered: " << cut->message();
}

TEST(ShutdownTest, ACallThatIgnoresItsCancellationDoesNotKeepTheProcess) {
  RunningPlugin plugin(VK_SERVING_TEST_PLUGIN, {});
  ASSERT_TRUE(plugin.ok());
  pluginv2::CallResourceRequest req;
  pluginhost::FillPluginContext(WithToken(), req.mutable_plugincontext());
  req.set_method("GET");
  req.set_path("hang");
  req.set_url("/hang");
  plugin.client().set_timeout(60s);
  auto open_call = std::async(std::launch::async, [&] { return plugin.client().CallResource(req); });
  ASSERT_TRUE(WaitFor([&] { return plugin.stdio_err().find("hanging") != std::string::npos; }))
      << plugin.log();

  const std::string socket = plugin.process().handshake().address;
  std::optional<int> status = ShutdownAndWait(plugin);
  if (!status) plugin.process().Kill();  // so that the open call ends too
  ASSERT_TRUE(status.has_value()) << "the plugin did not end after Shutdown\n" << plugin.log();
  EXPECT_EQ(*status, 0) << plugin.log();
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_NE(plugin.log().find("calls still running after shutdown are left behind"), std::string::npos)
      << plugin.log();
  ASSERT_EQ(open_call.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(open_call.get().has_value());
}

}  // namespace
