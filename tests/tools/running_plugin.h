// A plugin executable started as the host starts it, with the host's
// connection to it, for the tests that drive the real plugin. Its log lines
// (its original standard error) are kept for the checks.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_client.h"
#include "plugin_process.h"
#include "settings.h"

namespace toolstest {

// A QueryData request of data source `ds` with the given panel queries
// (refId, query JSON), each over the same hour.
inline pluginv2::QueryDataRequest QueryRequest(const pluginhost::DataSourceSettings& ds,
                                               const std::vector<std::pair<std::string, std::string>>& queries) {
  pluginv2::QueryDataRequest req;
  pluginhost::FillPluginContext(ds, req.mutable_plugincontext());
  for (const auto& [ref, json] : queries) {
    auto* q = req.add_queries();
    q->set_refid(ref);
    q->set_json(json);
    q->mutable_timerange()->set_fromepochms(1700000000000);
    q->mutable_timerange()->set_toepochms(1700003600000);
  }
  return req;
}

// Copies the built plugin directory into `into` (as
// "vantor-korimo-datasource") and returns the path of the executable in the
// copy, so that a test can start a plugin whose directory it owns.
inline std::string CopyPluginDist(const std::filesystem::path& into) {
  const std::filesystem::path plugin_dir = into / "vantor-korimo-datasource";
  std::filesystem::copy(VK_PLUGIN_DIST_DIR, plugin_dir,
                        std::filesystem::copy_options::recursive);
  return (plugin_dir / "vantor-korimo-datasource").string();
}

struct RunningPluginOptions {
  // Also opens the stdio stream and keeps what the plugin writes to its
  // standard error after the handshake.
  bool capture_stdio = false;
};

// Starts `executable` with `env` and connects to it; a failure to do either
// is a test failure and leaves ok() false. The object is not copyable; its
// accessors may be called from any thread.
class RunningPlugin {
 public:
  RunningPlugin(const std::string& executable, std::map<std::string, std::string> env,
                RunningPluginOptions opts = {}) {
    using namespace std::chrono_literals;
    pluginhost::StartOptions so;
    so.executable = executable;
    so.env = std::move(env);
    so.on_stderr_line = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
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
    if (opts.capture_stdio) {
      client_->StartStdio([this](int channel, std::string_view data) {
        std::lock_guard lock(mu_);
        if (channel == 2) stdio_err_.append(data);
      });
    }
  }
  RunningPlugin(const RunningPlugin&) = delete;
  RunningPlugin& operator=(const RunningPlugin&) = delete;

  bool ok() const { return client_ != nullptr; }
  pluginhost::PluginClient& client() { return *client_; }
  pluginhost::PluginProcess& process() { return *process_; }

  // The log lines so far, one by one.
  std::vector<std::string> log_lines() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  // The log so far, each line ended by a newline.
  std::string log() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& line : log_) out += line + "\n";
    return out;
  }
  // True when some log line so far contains `text`.
  bool Logged(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const std::string& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // What came through the stdio stream's standard error (capture_stdio only).
  std::string stdio_err() const {
    std::lock_guard lock(mu_);
    return stdio_err_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> log_;
  std::string stdio_err_;
  std::unique_ptr<pluginhost::PluginProcess> process_;  // destroyed last: it kills a plugin left running
  std::unique_ptr<pluginhost::PluginClient> client_;
};

}  // namespace toolstest
