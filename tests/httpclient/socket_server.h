// A raw TCP server on loopback for tests of time limits and connection
// pools: each accepted connection runs the test's handler on a thread of its
// own. The server counts accepted, open and most concurrently open
// connections. Destroying it closes every connection and joins the threads.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class SocketServer {
 public:
  // Gets a connected socket; returns when it is done with it (the server
  // closes it then). Reads fail once the server stops.
  using Handler = std::function<void(int fd)>;

  // With a null handler the server never accepts: after one connection fills
  // its backlog, further connection attempts hang.
  explicit SocketServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listener_, handler_ ? 64 : 0);
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (handler_) {
      accept_thread_ = std::thread([this] { AcceptLoop(); });
    } else {
      // The one connection the backlog holds.
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
  }

  ~SocketServer() {
    stop_ = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    for (std::thread& t : threads_) t.join();
    if (filler_ >= 0) ::close(filler_);
    ::close(listener_);
  }

  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  int accepted() const { return accepted_; }
  int open() const { return open_count_; }
  int max_open() const { return max_open_; }
  bool stopping() const { return stop_; }

  // Reads up to the end of the request headers (returned, without the blank
  // line); empty when the peer closed first.
  static std::string ReadHeaders(int fd) {
    std::string data;
    char c;
    while (data.size() < 65536) {
      ssize_t n = ::recv(fd, &c, 1, 0);
      if (n <= 0) return {};
      data.push_back(c);
      if (data.size() >= 4 && data.compare(data.size() - 4, 4, "\r\n\r\n") == 0) {
        data.resize(data.size() - 4);
        return data;
      }
    }
    return {};
  }
  // Reads exactly `n` bytes (fewer when the peer closes).
  static std::string ReadBytes(int fd, size_t n) {
    std::string data(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd, data.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    data.resize(got);
    return data;
  }
  // The value of a header in a block from ReadHeaders (name matched
  // without regard to case), or empty.
  static std::string HeaderValue(const std::string& headers, const std::string& name) {
    auto lower = [](std::string s) {
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      return s;
    };
    const std::string h = lower(headers), n = lower(name) + ":";
    size_t pos = 0;
    while ((pos = h.find("\r\n" + n, pos)) != std::string::npos) {
      size_t start = pos + 2 + n.size();
      size_t end = headers.find("\r\n", start);
      std::string v = headers.substr(start, end == std::string::npos ? std::string::npos : end - start);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      return v;
    }
    return {};
  }
  static void Write(int fd, const std::string& data) {
    ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  }
  // Blocks until the peer closes or the server stops.
  static void WaitForClose(int fd) {
    char buf[256];
    while (::recv(fd, buf, sizeof(buf), 0) > 0) {
    }
  }

  // Answers requests on one connection until the peer closes it: each gets
  // 200 with body "ok", after `before_answer` ran.
  static void ServeKeepAlive(int fd, const std::function<void()>& before_answer = {}) {
    for (;;) {
      std::string headers = ReadHeaders(fd);
      if (headers.empty()) return;
      std::string length = HeaderValue("\r\n" + headers, "Content-Length");
      if (!length.empty()) ReadBytes(fd, std::stoul(length));
      if (before_answer) before_answer();
      Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok");
    }
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) {
          ::close(fd);
          return;
        }
        open_.push_back(fd);
        int now = ++open_count_;
        int prev = max_open_;
        while (now > prev && !max_open_.compare_exchange_weak(prev, now)) {
        }
        threads_.emplace_back([this, fd] {
          handler_(fd);
          {
            std::lock_guard<std::mutex> lock(mu_);
            open_.erase(std::find(open_.begin(), open_.end(), fd));
            --open_count_;
          }
          ::close(fd);
        });
      }
    }
  }

  Handler handler_;
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_count_{0};
  std::atomic<int> max_open_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
};

}  // namespace testing_support
