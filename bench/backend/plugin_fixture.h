// The plugin executable as the host runs it, and a loopback API for it to
// query, for the benchmarks that go through the plugin's socket.
//
// `PluginProcess` starts the executable (VK_PLUGIN_EXE, or the environment
// variable of that name) with the host's environment, reads the handshake line
// and opens a gRPC channel to the socket it names; its destructor stops the
// plugin with the controller's Shutdown and waits for it, so that no process
// or socket is left behind.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include "backend.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"

namespace bench {

inline constexpr char kBenchToken[] = "bench-token";

// A loopback HTTP server answering GET `path` with a fixed JSON body per path.
class LoopbackApi {
 public:
  explicit LoopbackApi(std::map<std::string, std::string> bodies) : bodies_(std::move(bodies)) {
    // One keep-alive connection per caller, answered without Nagle delays.
    server_.new_task_queue = [] { return new httplib::ThreadPool(80); };
    server_.set_tcp_nodelay(true);
    // An idle kept-alive connection stays open for a minute, not cpp-httplib's
    // 5 s: a client slowed down between two calls (the Node.js pipeline on a
    // busy machine) would otherwise send on a connection the server is closing.
    server_.set_keep_alive_timeout(60);
    // And it serves any number of requests, as API servers do, not
    // cpp-httplib's 5 before it closes.
    server_.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
    for (const auto& [path, body] : bodies_) {
      const std::string* b = &body;
      server_.Get(path, [b](const httplib::Request&, httplib::Response& res) {
        // A JSON type that the server does not gzip: the API's own time stays out of the figures.
        res.set_content(*b, "application/json; charset=utf-8");
      });
    }
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackApi() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& Body(const std::string& path) const { return bodies_.at(path); }

 private:
  std::map<std::string, std::string> bodies_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

class PluginProcess {
 public:
  // Starts the plugin against the API at `api_url`, with `env` added to (or
  // replacing entries of) this process's environment. `handshake_ns`, when
  // set, receives the time from the spawn to the end of the handshake line.
  explicit PluginProcess(const std::string& api_url, double* handshake_ns = nullptr,
                         const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const char* exe_env = std::getenv("VK_PLUGIN_EXE");
    std::string exe = exe_env ? exe_env : VK_PLUGIN_EXE;
    int out[2];
    if (pipe(out) != 0) std::abort();
    // posix_spawn, as a host starts its plugins: no copy of this process's
    // page tables (a fork after a large query would be timed as start-up).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // the plugin's log
    std::vector<std::pair<std::string, std::string>> set = {
        {"vantor_plugin_type", "datasource"}, {"PLUGIN_PROTOCOL_VERSIONS", "2"}, {"VT_KORIMO_API_URL", api_url}};
    set.insert(set.end(), env.begin(), env.end());
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      const bool replaced = std::any_of(set.begin(), set.end(), [&](const auto& p) {
        return kv.size() > p.first.size() && kv.starts_with(p.first) && kv[p.first.size()] == '=';
      });
      if (!replaced) env_strings.emplace_back(kv);
    }
    for (const auto& [k, v] : set) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& kv : env_strings) envp.push_back(kv.data());
    envp.push_back(nullptr);
    char* argv[] = {exe.data(), nullptr};
    auto start = std::chrono::steady_clock::now();
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      std::fprintf(stderr, "cannot start %s\n", exe.c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char buf[256];
    while (line.find('\n') == std::string::npos) {
      ssize_t n = read(out[0], buf, sizeof(buf));
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    if (handshake_ns) {
      *handshake_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    stdout_fd_ = out[0];  // kept open: the plugin's standard output stays a live pipe
    // 1|2|unix|<socket>|grpc|
    size_t a = line.find("|unix|");
    if (a == std::string::npos) {
      std::fprintf(stderr, "no handshake from %s: %s\n", exe.c_str(), line.c_str());
      std::exit(1);
    }
    socket_ = line.substr(a + 6, line.find('|', a + 6) - (a + 6));
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    channel_ = grpc::CreateCustomChannel("unix:" + socket_, grpc::InsecureChannelCredentials(), args);
  }
  ~PluginProcess() {
    grpc::ClientContext cc;
    plugin::Empty in, out;
    plugin::GRPCController::NewStub(channel_)->Shutdown(&cc, in, &out);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(stdout_fd_);
  }
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string socket_;
  std::shared_ptr<grpc::Channel> channel_;
};

// A QueryData request of the compiled-in spec's `query_type`, with the
// settings and token the loopback API expects.
inline pluginv2::QueryDataRequest KorimoRequest(const std::string& query_type) {
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_orgid(1);
  pc->set_pluginid("vantor-korimo-datasource");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("bench");
  ds->set_name("bench");
  ds->set_jsondata(R"({"services":{"mgmt":{"server":{"id":"mgmt"},"auth":{"id":"mgmt_bearer"}}}})");
  (*ds->mutable_decryptedsecurejsondata())["mgmt.token"] = kBenchToken;
  ds->set_lastupdatedms(1);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(R"({"serviceId":"mgmt","queryType":")" + query_type + R"("})");
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  q->mutable_timerange()->set_fromepochms(now - 3600000);
  q->mutable_timerange()->set_toepochms(now);
  return req;
}

}  // namespace bench
