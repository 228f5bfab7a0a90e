#include "backend/stopwatch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace backend::internal {
namespace {

// The write end of the signal pipe; the handlers only read it.
std::atomic<int> g_signal_fd{-1};

void OnSignal(int sig) {
  const int saved = errno;
  const int fd = g_signal_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    // Non-blocking: a full pipe already holds a pending stop.
    ssize_t ignored = ::write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGINT:
      return "SIGINT";
    default:
      return std::to_string(sig);
  }
}

}  // namespace

core::Status WatchStopSignals(log::LoggerPtr logger, std::function<void(int signal)> on_stop) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return core::Fail(std::string("signal pipe: ") + std::strerror(errno));
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_signal_fd.store(fds[1]);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
  // A signal blocked by an earlier part of the process would never arrive.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

  std::thread([read_fd = fds[0], logger = std::move(logger), on_stop = std::move(on_stop)] {
    int64_t interrupts = 0;
    while (true) {
      unsigned char b = 0;
      ssize_t n = ::read(read_fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      const int sig = b;
      if (sig == SIGINT) {
        ++interrupts;
        logger->Log(log::Level::kTrace, "plugin received interrupt signal, ignoring",
                    {"count", interrupts});
        continue;
      }
      logger->Debug("plugin received signal, stopping", {"signal", SignalName(sig)});
      on_stop(sig);
    }
  }).detach();
  return {};
}

void WatchParent(pid_t parent, std::function<void()> on_gone) {
  std::thread([parent, on_gone = std::move(on_gone)] {
    // The descriptor refers to the parent only while it is still our
    // parent: a check after opening it rules out a reused process ID.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
    std::chrono::milliseconds interval{500};
    if (pidfd >= 0 && ::getppid() == parent) {
      pollfd p{pidfd, POLLIN, 0};
      int n;
      while ((n = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
      }
      // Woken by the parent's end: the hand-over to the new parent follows
      // at once. A failed wait falls back to looking.
      if (n > 0) interval = std::chrono::milliseconds(5);
    }
    if (pidfd >= 0) ::close(pidfd);
    while (::getppid() == parent) std::this_thread::sleep_for(interval);
    on_gone();
  }).detach();
}

}  // namespace backend::internal
