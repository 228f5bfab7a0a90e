// The remote end of a stalled API for tests: a loopback TCP server that
// accepts every connection, reads whatever arrives and never answers. It
// counts the connections it accepted and those the client closed again, so a
// test sees whether a client gave up. `Hangup` closes the open connections
// (a test that failed uses it to free a client that would wait forever);
// destroying the server does the same.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class StallServer {
 public:
  StallServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }

  ~StallServer() {
    if (thread_.joinable()) {
      char c = kStop;
      (void)!::write(wake_[1], &c, 1);
      thread_.join();
    }
    for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  StallServer(const StallServer&) = delete;
  StallServer& operator=(const StallServer&) = delete;

  bool ok() const { return port_ != 0; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }
  // Connections the client has closed (end of file or reset seen here).
  int ClosedByClient() const { return closed_.load(); }
  int Open() const { return Accepted() - ClosedByClient() - hung_up_.load(); }

  // Closes every open connection from this side.
  void Hangup() {
    char c = kHangup;
    (void)!::write(wake_[1], &c, 1);
  }

 private:
  void Loop() {
    std::vector<int> conns;
    while (true) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        char c = kStop;
        (void)!::read(wake_[0], &c, 1);
        if (c == kStop) break;
        for (int conn : conns) ::close(conn);
        hung_up_ += static_cast<int>(conns.size());
        conns.clear();
        continue;
      }
      std::vector<int> live;
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) {
          live.push_back(fds[i].fd);
          continue;
        }
        char buf[4096];
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0) {
          live.push_back(fds[i].fd);  // the request: read and left unanswered
          continue;
        }
        ::close(fds[i].fd);
        ++closed_;
      }
      if (fds[1].revents & POLLIN) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          live.push_back(c);
          ++accepted_;
        }
      }
      conns = std::move(live);
    }
    for (int c : conns) ::close(c);
  }

  static constexpr char kStop = 's';
  static constexpr char kHangup = 'h';
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::atomic<int> hung_up_{0};
  std::thread thread_;
};

}  // namespace testsupport
