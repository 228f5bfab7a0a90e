// An httplib server on a loopback port for tests and benchmarks, served on a
// thread of its own.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace testsupport {

// Register the handlers and settings on server(), then Start(). The server
// is stopped and its thread joined when the object goes; declare it after
// the state its handlers use, so that it goes first.
class HttpServerThread {
 public:
  HttpServerThread() = default;
  ~HttpServerThread() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  HttpServerThread(const HttpServerThread&) = delete;
  HttpServerThread& operator=(const HttpServerThread&) = delete;

  httplib::Server& server() { return server_; }

  // Binds to a free loopback port and serves on the thread; returns the
  // port, or a value <= 0 when it could not bind. Call once.
  int Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    return port_;
  }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
