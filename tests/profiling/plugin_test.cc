// The profiler of the real plugin executable, started the way the host starts
// it: the environment switches, the port the system picks, a port that is
// taken, and the profiles of a plugin that is answering queries, read by
// go tool pprof.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "plugin_client.h"
#include "plugin_process.h"
#include "pprof_tool.h"
#include "sample_api.h"
#include "settings.h"

namespace {

using namespace std::chrono_literals;
using profiling_test::HavePprof;
using profiling_test::RawProfile;
using profiling_test::ReadRaw;

// Shared by the sample API and by the settings Query sends, so both sides hold the same token.
constexpr char kToken[] = "tok";

// The plugin process with its log lines.
class Plugin {
 public:
  // Starts the process, then connects a client to the address from its handshake. A failure is
  // kept in error_ and leaves client_ null, so a test checks error() before it uses client() or
  // pid().
  explicit Plugin(std::map<std::string, std::string> env) {
    pluginhost::StartOptions so;
    so.executable = VK_PLUGIN_EXE;
    so.env = std::move(env);
    // A test blocked in WaitForLine needs another thread to wake it, so lines_ is filled under mu_
    // and cv_ makes the waiter search again. The callback holds `this`, so the object has to stay
    // where it was built.
    so.on_stderr_line = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
    auto p = pluginhost::PluginProcess::Start(so);
    if (!p) {
      error_ = p.error().Text();
      return;
    }
    process_ = std::move(*p);
    auto c = pluginhost::PluginClient::Connect(process_->handshake().Target(), 10s);
    if (!c) {
      error_ = c.error().Text();
      return;
    }
    client_ = std::move(*c);
  }
  ~Plugin() {
    if (client_) (void)client_->Shutdown();
    if (process_) {
      // EXPECT, since the ASSERT macros cannot be used in a destructor. Shutdown has been
      // requested by now, so a test with a connected client also checks that the plugin exits with
      // code 0 within 10 s.
      EXPECT_EQ(process_->WaitExit(10s), 0);
    }
  }
  const std::string& error() const { return error_; }
  pluginhost::PluginClient& client() { return *client_; }
  pid_t pid() const { return process_->pid(); }

  // The first log line containing `part`, waiting up to 10 s for it.
  std::string WaitForLine(const std::string& part) {
    std::unique_lock lock(mu_);
    std::string found;
    // The predicate runs before the first wait, so a line logged earlier is found at once. After a
    // timeout `found` is still empty, which callers take as "not logged".
    cv_.wait_for(lock, 10s, [&] {
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Answers without waiting. A false result means something only once a later line has been seen,
  // which SwitchesOfTheProcess ensures by waiting for the plugin address first.
  bool Logged(const std::string& part) {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  // The lock, the condition and the lines are declared ahead of process_ and so destroyed after
  // it: the stderr callback uses all three.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::unique_ptr<pluginhost::PluginProcess> process_;
  std::unique_ptr<pluginhost::PluginClient> client_;
  std::string error_;
};

// The value of a text member in a JSON log line: "key":"value".
std::string Member(const std::string& line, const std::string& key) {
  // For the key port, a line holding "port":"41234" gives 41234. The value ends at the next quote,
  // with escapes left as they are; a missing member and an empty value both give an empty string.
  const std::string start = "\"" + key + "\":\"";
  size_t at = line.find(start);
  if (at == std::string::npos) return {};
  at += start.size();
  return line.substr(at, line.find('"', at) - at);
}

// The GNU build ID of `path` as readelf prints it.
std::string ReadelfBuildId(const std::string& path) {
  FILE* p = popen(("readelf -n " + path + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return {};
  char line[512];
  std::string id;
  while (std::fgets(line, sizeof line, p)) {
    std::string l = line;
    size_t at = l.find("Build ID: ");
    // "Build ID: " is ten characters long, hence the 10; the ID runs from there to the end of the
    // line. Without such a line, or without readelf, the result stays empty.
    if (at != std::string::npos) id = l.substr(at + 10, l.find_first_of("\r\n", at) - at - 10);
  }
  pclose(p);
  return id;
}

// Path, one space and build ID must stand together in one mapping line. An empty build_id would
// match on the path and the space alone, so the caller checks its length first.
bool ListsPlugin(const RawProfile& p, const std::string& build_id) {
  return std::any_of(p.mappings.begin(), p.mappings.end(), [&](const std::string& m) {
    return m.find(std::string(VK_PLUGIN_EXE) + " " + build_id) != std::string::npos;
  });
}

// Returns void because ASSERT requires it. A failed check leaves only this function, and the
// caller's loop goes on.
void Query(pluginhost::PluginClient& client) {
  pluginhost::DataSourceSettings settings;
  settings.secure["mgmt.token"] = kToken;
  settings.updated_ms = 1000;
  pluginv2::QueryDataRequest req;
  pluginhost::FillPluginContext(settings, req.mutable_plugincontext());
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(R"({"queryType":"projects"})");
  // A range of one hour: 1700003600000 - 1700000000000 = 3600000 ms.
  q->mutable_timerange()->set_fromepochms(1700000000000);
  q->mutable_timerange()->set_toepochms(1700003600000);
  auto r = client.QueryData(req);
  ASSERT_TRUE(r) << r.error().Text();
  // A call that succeeds can still carry an error for a single query, stored under its refid, so
  // both levels are checked.
  ASSERT_TRUE(r->responses().at("A").error().empty()) << r->responses().at("A").error();
}

TEST(PluginProfilingTest, ProfilesOfAServingPlugin) {
  if (!HavePprof()) GTEST_SKIP() << profiling_test::kNoPprof;
  // Created before the plugin and so destroyed after it: the API is still there while the plugin
  // shuts down.
  sampleapi::SampleApi api({.token = kToken});
  ASSERT_TRUE(api.ok());
  Plugin plugin({{"VT_PLUGIN_PROFILING_ENABLED", "true"},
                 {"VT_PLUGIN_PROFILING_PORT", ""},
                 {"VT_PLUGIN_PROFILING_BLOCK_RATE", "1"},
                 {"VT_PLUGIN_PROFILING_MUTEX_RATE", "1"},
                 {"VT_KORIMO_API_URL", api.base_url()}});
  ASSERT_EQ(plugin.error(), "");
  const std::string enabled = plugin.WaitForLine("\"Profiling enabled\"");
  // The port in this line is the setting as passed, here empty; the port really in use is logged
  // in a separate line.
  EXPECT_NE(enabled.find(R"("blockProfileRate":1,"mutexProfileRate":1,"port":"")"), std::string::npos)
      << enabled;
  // The system picked the port; the log tells which.
  const std::string port = Member(plugin.WaitForLine("\"Profiling server listening\""), "port");
  // std::stoi throws on empty text, which is what a timed-out wait would leave here.
  ASSERT_FALSE(port.empty()) << plugin.Log();
  httplib::Client http("127.0.0.1", std::stoi(port));
  http.set_read_timeout(20s);
  // Uses EXPECT because a lambda that returns a value cannot use ASSERT. A failed fetch or an
  // unreadable profile gives an empty one, and the test carries on.
  auto fetch = [&](const std::string& path) -> RawProfile {
    auto r = http.Get(path);
    EXPECT_TRUE(r) << path;
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    std::string error;
    auto p = ReadRaw(r->body, &error);
    EXPECT_TRUE(p) << path << ": " << error;
    return p ? *p : RawProfile{};
  };
  const std::string build_id = ReadelfBuildId(VK_PLUGIN_EXE);
  // 40 hex digits are 20 bytes, the size of a SHA-1 build ID.
  ASSERT_EQ(build_id.size(), 40u) << build_id;

  for (int i = 0; i < 20; ++i) Query(plugin.client());

  // The CPU profile of a plugin answering queries all the time.
  std::atomic<bool> querying{true};
  // Eight threads share one client. As fetch does not leave the test on a failed check, the joins
  // below are still reached; destroying a joinable std::thread would terminate the test process.
  std::vector<std::thread> load;
  for (int i = 0; i < 8; ++i) {
    load.emplace_back([&] {
      while (querying) Query(plugin.client());
    });
  }
  RawProfile cpu = fetch("/debug/pprof/profile?seconds=1");
  // Cleared before the joins: a thread finishes the query in hand and then leaves its loop. With
  // the flag still set, join would not return.
  querying = false;
  for (auto& t : load) t.join();
  EXPECT_EQ(cpu.period_type, "cpu nanoseconds");
  // 10,000,000 ns is 10 ms of CPU time per sample, or 100 samples per CPU second.
  EXPECT_EQ(cpu.period, 10000000);
  EXPECT_FALSE(cpu.samples.empty()) << cpu.text;
  EXPECT_TRUE(ListsPlugin(cpu, build_id)) << cpu.text;

  // Two quick heap deltas: the second has no new allocations. A sanitizer
  // build keeps the sanitizer's allocator and samples no heap.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  RawProfile first = fetch("/debug/pprof/delta_heap");
  RawProfile second = fetch("/debug/pprof/delta_heap");
  EXPECT_EQ(first.period_type, "space bytes");
  // 524288 bytes is 512 KiB.
  EXPECT_EQ(first.period, 524288);
  EXPECT_EQ(first.sample_types, (std::vector<std::string>{"alloc_objects/count", "alloc_space/bytes",
                                                          "inuse_objects/count", "inuse_space/bytes"}));
  // Values follow the order of sample_types: 0 and 1 are objects and bytes allocated, 2 and 3
  // those still in use.
  EXPECT_TRUE(std::any_of(first.samples.begin(), first.samples.end(),
                          [](const auto& s) { return s.values[0] > 0; }))
      << first.text;
  EXPECT_TRUE(ListsPlugin(first, build_id)) << first.text;
  for (const auto& s : second.samples) {
    EXPECT_EQ(s.values[0], 0) << second.text;
    EXPECT_EQ(s.values[1], 0) << second.text;
    EXPECT_GT(s.values[2], 0) << second.text;
  }
#endif

  // Samples are not demanded here, since whether threads had to wait for each other depends on
  // scheduling.
  for (const char* path : {"/debug/pprof/delta_block", "/debug/pprof/delta_mutex"}) {
    RawProfile p = fetch(path);
    EXPECT_EQ(p.period_type, "contentions count") << path;
    EXPECT_EQ(p.sample_types, (std::vector<std::string>{"contentions/count", "delay/nanoseconds"}));
  }

  auto cmdline = http.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->body, VK_PLUGIN_EXE);
}

TEST(PluginProfilingTest, TakenPortLeavesThePluginServing) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // sin_port stays 0 from the initializer, so bind takes a free port.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  // getsockname reads the buffer size from `len` before it fills in the chosen port.
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  {
    // The inner scope ends the plugin before close(fd), so the port stays taken for the plugin's
    // whole life.
    Plugin plugin({{"VT_PLUGIN_PROFILING_ENABLED", "true"}, {"VT_PLUGIN_PROFILING_PORT", port}});
    ASSERT_EQ(plugin.error(), "");
    const std::string line = plugin.WaitForLine("\"Error Running profiler\"");
    EXPECT_NE(line.find("\"@level\":\"error\""), std::string::npos) << plugin.Log();
    EXPECT_NE(line.find("\"error\":\"listen tcp :" + port + ": bind: address already in use\""),
              std::string::npos)
        << line;
    // Sent only after the error line was awaited, so the answer shows the plugin serving after its
    // profiler failed.
    pluginv2::CollectMetricsRequest req;
    auto r = plugin.client().CollectMetrics(req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->metrics().prometheus().empty());
  }
  close(fd);
}

TEST(PluginProfilingTest, InterruptLeavesAProfiledPluginServing) {
  Plugin plugin({{"VT_PLUGIN_PROFILING_ENABLED", "true"}, {"VT_PLUGIN_PROFILING_PORT", ""}});
  ASSERT_EQ(plugin.error(), "");
  ASSERT_FALSE(plugin.WaitForLine("\"Profiling server listening\"").empty()) << plugin.Log();
  ASSERT_FALSE(plugin.WaitForLine("\"plugin address\"").empty()) << plugin.Log();
  // The profiling threads exist before the serving frame blocks SIGINT; they
  // must not be the ones it is delivered to.
  ASSERT_EQ(kill(plugin.pid(), SIGINT), 0);
  // Gives the signal time to take effect; a plugin ended by it could not answer the call below.
  std::this_thread::sleep_for(100ms);
  pluginv2::CollectMetricsRequest req;
  auto r = plugin.client().CollectMetrics(req);
  ASSERT_TRUE(r) << r.error().Text();
}

TEST(PluginProfilingTest, SwitchesOfTheProcess) {
  // `enabled` expects the profiler to run, `warned` expects both deprecation lines. The cases show
  // that "TRUE" does not count as "true", and that naming another plugin in VT_PLUGINS_PROFILER
  // keeps profiling off even when the newer switch is on.
  struct Case {
    std::map<std::string, std::string> env;
    bool enabled;
    bool warned;
  } cases[] = {
      {{}, false, false},
      {{{"VT_PLUGIN_PROFILING_ENABLED", "TRUE"}}, false, false},
      {{{"VT_PLUGINS_PROFILER", "another-datasource"}, {"VT_PLUGIN_PROFILING_ENABLED", "true"}},
       false,
       false},
      {{{"VT_PLUGINS_PROFILER", "vantor-korimo-datasource"}, {"VT_PLUGINS_PROFILER_PORT", ""}},
       true,
       true},
  };
  for (const auto& c : cases) {
    Plugin plugin(c.env);
    ASSERT_EQ(plugin.error(), "");
    // Profiling is set up before serving starts, so its lines come first.
    ASSERT_FALSE(plugin.WaitForLine("\"plugin address\"").empty()) << plugin.Log();
    EXPECT_EQ(plugin.Logged("\"Profiling enabled\""), c.enabled) << plugin.Log();
    EXPECT_EQ(plugin.Logged("Use of VT_PLUGINS_PROFILER environment variable is deprecated"), c.warned)
        << plugin.Log();
    EXPECT_EQ(plugin.Logged("Use of VT_PLUGINS_PROFILER_PORT environment variable is deprecated"),
              c.warned)
        << plugin.Log();
    // Waits instead of using Logged, so the listening line may also come after the plugin address.
    if (c.enabled) {
      EXPECT_FALSE(plugin.WaitForLine("\"Profiling server listening\"").empty());
    }
  }
}

}  // namespace
