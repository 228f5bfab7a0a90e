// Helper programs for tests (openssl, microsocks, stunnel and the like):
// started with their standard streams on /dev/null, run to their end, or
// stopped by their PID.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_port.h"

extern char** environ;

namespace testsupport {

// Starts a program (found on PATH) with its standard streams on /dev/null;
// returns its PID, or 0 when it could not start. The caller waits for it.
inline pid_t SpawnQuietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs a program to its end with its output discarded; its exit status, or
// -1 when it could not start or did not exit normally.
inline int RunToEnd(const std::vector<std::string>& args) {
  const pid_t pid = SpawnQuietly(args);
  if (pid == 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends the process `pid` (SIGTERM), waits for it and sets `pid` to 0. Does
// nothing when `pid` is 0.
inline void StopProcess(pid_t& pid) {
  if (pid == 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = 0;
}

// The whole content of a file; empty when it cannot be read.
inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits up to five seconds for the process `pid` to accept connections on
// loopback `port`; false when it does not, or when it exits first (it is
// then reaped).
inline bool WaitUntilAccepting(int port, pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (AcceptsConnections(port)) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;  // it died
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace testsupport
