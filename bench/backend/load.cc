// The plugin executable under load, as the host drives it: two rounds of
// 10,000 QueryData calls from 64 callers, spread over 50 data sources whose
// settings change every 250 calls (so instances are rebuilt throughout),
// against a loopback API in the shape of the Korimo management API. The host
// side reads the stdio stream and the log as a host does.
//
// After every quarter of a round it prints the plugin's resident memory, open
// descriptors and threads (from /proc) and the failed calls so far; a healthy
// plugin fails no call and stays flat across the second round. Exit status 0
// when no call failed.
//
//   querydata_load [--rounds N] [PLUGIN_EXECUTABLE]   (default: 2 rounds, the build's plugin)
//
// More rounds show whether memory settles: every round after the first
// should end near where the one before it ended.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "plugin_client.h"
#include "plugin_process.h"
#include "settings.h"

namespace {

// Split over kQuarters this gives 10000 / 4 = 2500 calls between two measurements. The division
// must stay exact, or a round makes fewer calls than the summary line reports.
constexpr int kCallsPerRound = 10000;
constexpr int kQuarters = 4;
constexpr int kCallers = 64;
constexpr int kDataSources = 50;
// In each window of 250 calls every one of the 50 data sources gets 5 calls, so a settings version
// is used a few times before the next replaces it: 2500 / 250 = 10 versions a quarter.
constexpr int kCallsPerSettingsChange = 250;
constexpr char kToken[] = "load-token";

std::string Records(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":"rec-)" + std::to_string(i) + R"(","name":"Record number )" + std::to_string(i) +
           R"(","region":"eu-west-1","status":"ACTIVE_HEALTHY","created_at":"2024-01-08T17:02:11Z"})";
  }
  return out + "]";
}

// The loopback API: organisations (10 records) and projects (200 records).
class Api {
 public:
  Api() : organisations_(Records(10)), projects_(Records(200)) {
    // httplib keeps a pool thread on a connection for as long as it stays open, so the pool must
    // exceed the number of callers: 64 + 16 = 80 threads.
    server_.new_task_queue = [] { return new httplib::ThreadPool(kCallers + 16); };
    server_.set_tcp_nodelay(true);
    // Captured by value in both handlers, because this local is gone once the constructor returns
    // while the handlers go on running.
    auto authorised = [](const httplib::Request& req) {
      return req.get_header_value("Authorization") == std::string("Bearer ") + kToken;
    };
    server_.Get("/v1/organizations", [this, authorised](const httplib::Request& req, httplib::Response& res) {
      if (!authorised(req)) {
        res.status = 401;
        return;
      }
      res.set_content(organisations_, "application/json");
    });
    server_.Get("/v1/projects", [this, authorised](const httplib::Request& req, httplib::Response& res) {
      if (!authorised(req)) {
        res.status = 401;
        return;
      }
      res.set_content(projects_, "application/json");
    });
    // Binding happens before the thread starts, so port_ is already set when Url() is first called
    // and no caller has to wait for the listener.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Api() {
    // stop() makes listen_after_bind return; joining first would wait forever. The join also ends
    // the thread before the members it uses are destroyed.
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string organisations_, projects_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A figure of -1 means that it was not read.
struct ProcessFigures {
  long rss_kib = -1;
  long threads = -1;
  long fds = -1;
};

ProcessFigures Measure(pid_t pid) {
  ProcessFigures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the padding after the label and stops at the unit, so "VmRSS:     5120 kB" gives
    // 5120.
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stol(line.substr(8));
  }
  std::error_code ec;
  f.fds = 0;
  // The error_code forms keep a vanished process or an unreadable directory from throwing. An
  // error ends the loop, and f.fds holds what was counted until then, 0 if the directory never
  // opened.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.fds;
  }
  return f;
}

// Builds one call with two queries, "A" for organizations and "B" for projects, over a fixed range
// of one hour (3,600,000 ms). The caller's check for two answers depends on that number of
// queries.
pluginv2::QueryDataRequest Request(int data_source, int settings_version) {
  pluginhost::DataSourceSettings ds;
  ds.id = data_source;
  ds.uid = "load-" + std::to_string(data_source);
  ds.name = "Load " + std::to_string(data_source);
  ds.secure["mgmt.token"] = kToken;
  // The only field that differs between two versions of the same data source; id, uid, name and
  // token stay the same, so this timestamp alone signals changed settings.
  ds.updated_ms = 1700000000000 + settings_version;
  pluginv2::QueryDataRequest req;
  pluginhost::FillPluginContext(ds, req.mutable_plugincontext());
  int n = 0;
  for (const char* type : {"organizations", "projects"}) {
    auto* q = req.add_queries();
    q->set_refid(std::string(1, static_cast<char>('A' + n++)));
    q->set_json(std::string(R"({"queryType":")") + type + "\"}");
    q->mutable_timerange()->set_fromepochms(1700000000000);
    q->mutable_timerange()->set_toepochms(1700003600000);
  }
  return req;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2;
  std::string exe = VK_PLUGIN_EXE;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      // At least two rounds, since the summary compares the last round with the first. atoi gives
      // 0 for text that is not a number, which also ends up as 2.
      rounds = std::max(2, std::atoi(argv[++i]));
    } else {
      exe = arg;
    }
  }
  // Declared before the plugin process, so it is destroyed after it and the API outlives its
  // client.
  Api api;
  pluginhost::StartOptions so;
  so.executable = exe;
  so.env["VT_KORIMO_API_URL"] = api.Url();
  std::atomic<long> log_lines{0};
  // Relaxed order is enough, as the counter guards no other data.
  so.on_stderr_line = [&](std::string_view) { log_lines.fetch_add(1, std::memory_order_relaxed); };
  auto process = pluginhost::PluginProcess::Start(so);
  if (!process) {
    std::fprintf(stderr, "start %s: %s\n", exe.c_str(), process.error().Text().c_str());
    return 2;
  }
  auto client = pluginhost::PluginClient::Connect((*process)->handshake().Target(), std::chrono::seconds(10));
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Text().c_str());
    return 2;
  }
  (*client)->set_timeout(std::chrono::seconds(30));
  std::atomic<long> stdio_bytes{0};
  (*client)->StartStdio([&](int, std::string_view data) { stdio_bytes += static_cast<long>(data.size()); });
  const pid_t pid = (*process)->pid();

  // The idle baseline, taken before the first query.
  ProcessFigures start = Measure(pid);
  std::printf("plugin %s, pid %d\n", exe.c_str(), static_cast<int>(pid));
  std::printf("%-7s %-7s %7s %7s %9s %9s %5s %8s\n", "round", "calls", "failed", "secs", "calls/s", "rss_kib",
              "fds", "threads");
  std::printf("%-7s %-7d %7d %7s %9s %9ld %5ld %8ld\n", "start", 0, 0, "-", "-", start.rss_kib, start.fds,
              start.threads);

  std::atomic<long> failed{0};
  std::mutex first_failure_mu;
  std::string first_failure;
  // Not atomic: callers read it, but it is written only after they have all been joined.
  long done_total = 0;
  std::vector<ProcessFigures> after_round;
  for (int round = 1; round <= rounds; ++round) {
    for (int quarter = 1; quarter <= kQuarters; ++quarter) {
      const int calls = kCallsPerRound / kQuarters;
      // Hands out call numbers 0 to 2499, each to one caller. A caller stops at its first number
      // past the end, so the counter finishes at 2500 + 64.
      std::atomic<int> next{0};
      const auto t0 = std::chrono::steady_clock::now();
      std::vector<std::thread> callers;
      for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&] {
          for (int i; (i = next.fetch_add(1)) < calls;) {
            // Numbers calls across the whole run, so versions keep rising from quarter to quarter.
            // With done_total 5000 and i 260, n is 5260: data source 5260 % 50 + 1 = 11, version
            // 5260 / 250 = 21.
            const long n = done_total + i;
            auto r = (*client)->QueryData(
                Request(static_cast<int>(n % kDataSources) + 1, static_cast<int>(n / kCallsPerSettingsChange)));
            std::string why;
            if (!r) {
              why = r.error().Text();
            } else {
              for (const auto& [ref, resp] : r->responses()) {
                // The ref prefix keeps the text non-empty even when the error is empty and only
                // the frame count is wrong, so the call still counts as failed.
                if (!resp.error().empty() || resp.frames_size() != 1) why = ref + ": " + resp.error();
              }
              if (r->responses_size() != 2) why = "answers missing";
            }
            if (!why.empty()) {
              // Counted once per call, however many of its queries failed.
              failed.fetch_add(1);
              std::lock_guard lock(first_failure_mu);
              if (first_failure.empty()) first_failure = why;
            }
          }
        });
      }
      for (auto& t : callers) t.join();
      done_total += calls;
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ProcessFigures f = Measure(pid);
      char label[16];
      std::snprintf(label, sizeof label, "%d.%d", round, quarter);
      std::printf("%-7s %-7ld %7ld %7.2f %9.0f %9ld %5ld %8ld\n", label, done_total, failed.load(), secs,
                  calls / secs, f.rss_kib, f.fds, f.threads);
      // Shows each row at once even when the output goes to a pipe or file.
      std::fflush(stdout);
      if (quarter == kQuarters) after_round.push_back(f);
    }
  }

  std::printf("\n");
  for (size_t r = 0; r < after_round.size(); ++r) {
    std::printf("after round %zu: rss %ld KiB, %ld fds, %ld threads\n", r + 1, after_round[r].rss_kib,
                after_round[r].fds, after_round[r].threads);
  }
  // Compared with the end of round 1 rather than the start row, so that growth during warm-up is
  // left out.
  const ProcessFigures& first = after_round[0];
  const ProcessFigures& last = after_round.back();
  std::printf("change after round 1: rss %+ld KiB, fds %+ld, threads %+ld\n", last.rss_kib - first.rss_kib,
              last.fds - first.fds, last.threads - first.threads);
  std::printf("failed calls: %ld of %d", failed.load(), rounds * kCallsPerRound);
  if (!first_failure.empty()) std::printf(" (first: %s)", first_failure.c_str());
  std::printf("\nlog lines read: %ld, stdio bytes read: %ld\n", log_lines.load(), stdio_bytes.load());

  core::Status st = (*client)->Shutdown();
  // Shutdown has to come first, as this only waits. No exit within 10 seconds leaves the optional
  // empty: it prints as -1 and does not equal 0 below, so the run returns 1 even if no call
  // failed.
  std::optional<int> exit_status = (*process)->WaitExit(std::chrono::seconds(10));
  std::printf("shutdown: %s, exit status %d\n", st ? "ok" : st.error().Text().c_str(), exit_status.value_or(-1));
  return failed.load() == 0 && exit_status == 0 ? 0 : 1;
}
