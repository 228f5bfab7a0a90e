// A small HTTP/1.1 server for the profiling endpoints: one request per
// connection ("Connection: close"), bodies only with Content-Length, each
// connection on a thread of its own (at most kMaxConnections at once; more
// are answered 503). Requests are read with limits (16 KiB of head, 1 MiB of
// body, 10 s to arrive) so that no client can hold the server or its memory.
// The server's threads are exempt from heap sampling.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace backend::profiling {

inline constexpr int kMaxConnections = 16;

struct HttpRequest {
  std::string method;
  std::string path;       // percent-decoded
  std::string raw_query;  // after "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;

  // The first value of header `name` (any case); "" when absent.
  std::string Header(std::string_view name) const;
  // The first value of form field `key`: from an
  // application/x-www-form-urlencoded POST body first, then from the query.
  std::string FormValue(std::string_view key) const;
  // True once the client has closed its connection or the server is
  // stopping; long requests ask this to give up early.
  std::function<bool()> gone = [] { return false; };
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A plain-text answer: "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff".
HttpResponse TextResponse(int status, std::string body);

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Splits an application/x-www-form-urlencoded text into decoded pairs, in
// order. Pairs whose escapes are malformed are skipped.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text);

class HttpServer {
 public:
  // Listens on all interfaces (IPv6 and IPv4) at `port`: a decimal port or a
  // service name; empty or "0" lets the system choose. Fails with
  // "listen tcp :<port>: <reason>".
  static core::Result<std::unique_ptr<HttpServer>> Listen(std::string_view port,
                                                          HttpHandler handler);
  ~HttpServer();

  // The port bound.
  int port() const { return port_; }

  // Accepts connections until Stop is called. Call it once, on a thread of
  // its own.
  void Serve();

  // Makes Serve return and waits until every open connection is done.
  // Safe to call from any thread, more than once.
  void Stop();

 private:
  HttpServer(int fd, int port, HttpHandler handler);
  void Handle(int fd);

  int fd_;
  int port_;
  HttpHandler handler_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  int open_ = 0;  // connections being handled (guarded by mu_)
  bool serving_ = false;  // Serve is running (guarded by mu_)
};

}  // namespace backend::profiling
