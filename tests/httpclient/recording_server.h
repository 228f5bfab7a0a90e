// A loopback HTTP server for tests: records every request it receives
// (method, raw path, raw query string, headers, body) and answers through a
// handler that the test sets. Runs on its own thread until destroyed.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_port.h"

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string path;   // raw, as sent (percent escapes kept)
  std::string query;  // raw query string without "?"
  std::string target; // the whole request target
  httplib::Headers headers;
  std::string body;
  int remote_port = 0;  // the client's port: equal ports mean a reused connection

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.count(name) != 0; }
};

class RecordingServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, httplib::Response&)>;

  // With `keep_alive` false every answer closes its connection, so the
  // server stops at once when destroyed; pooled clients then reconnect.
  explicit RecordingServer(bool keep_alive = false) : keep_alive_(keep_alive) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest r;
      r.method = req.method;
      r.target = req.target;
      size_t q = req.target.find('?');
      r.path = req.target.substr(0, q);
      r.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
      r.headers = req.headers;
      r.body = req.body;
      r.remote_port = req.remote_port;
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(r);
        handler = handler_;
      }
      if (handler) {
        handler(r, res);
      } else {
        res.status = 200;
        res.set_content("{}", "application/json");
      }
      if (!keep_alive_) res.set_header("Connection", "close");
    };
    const char* kAny = ".*";
    server_.Get(kAny, handle);
    server_.Post(kAny, handle);
    server_.Put(kAny, handle);
    server_.Patch(kAny, handle);
    server_.Delete(kAny, handle);
    server_.Options(kAny, handle);
    server_.set_keep_alive_timeout(1);
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }

  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }

  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  void SetHandler(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }
  // Answers every request with this status and body.
  void Reply(int status, std::string body, std::string content_type = "application/json") {
    SetHandler([status, body, content_type](const RecordedRequest&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, content_type.c_str());
    });
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }

 private:
  bool keep_alive_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  Handler handler_;
};

// A port on loopback where nothing listens (bound once, then closed).
inline int ClosedPort() { return testsupport::FreeLoopbackPort(); }

}  // namespace testing_support
