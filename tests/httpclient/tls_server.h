// TLS counterparts for tests: certificates made with the `openssl` command in
// a temporary folder, and `openssl s_server` processes on loopback that the
// tests start and stop (by PID).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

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

// Runs a program to its end with output discarded; returns its exit status
// (-1 when it could not start).
inline int RunQuietly(const std::vector<std::string>& args) {
  const pid_t pid = SpawnQuietly(args);
  if (pid == 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A self-signed EC certificate and key, made once per test program.
struct CertKey {
  std::filesystem::path cert_file, key_file;
  std::string cert, key;  // PEM
};

// A temporary folder with a server certificate for "server.test" (no IP in
// it) and a client certificate, removed when the object goes.
class TestCertificates {
 public:
  TestCertificates() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vk-tls-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    server_ = Make("server", "/CN=server.test", "subjectAltName=DNS:server.test");
    client_ = Make("client", "/CN=client.test", "extendedKeyUsage=clientAuth");
  }
  ~TestCertificates() { std::filesystem::remove_all(dir_); }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool ok() const { return !server_.cert.empty() && !client_.cert.empty(); }
  const CertKey& server() const { return server_; }
  const CertKey& client() const { return client_; }

 private:
  CertKey Make(const std::string& name, const std::string& subject, const std::string& ext) {
    CertKey ck;
    ck.cert_file = dir_ / (name + ".pem");
    ck.key_file = dir_ / (name + ".key");
    RunQuietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", subject,
                "-addext", ext, "-keyout", ck.key_file.string(), "-out", ck.cert_file.string()});
    ck.cert = ReadFile(ck.cert_file);
    ck.key = ReadFile(ck.key_file);
    return ck;
  }
  std::filesystem::path dir_;
  CertKey server_, client_;
};

// `openssl s_server -www` on 127.0.0.1 with the given extra arguments; it
// answers each request with a status page. Stopped (SIGTERM, then waited
// for) when the object goes.
class OpensslServer {
 public:
  OpensslServer(const CertKey& cert, const std::vector<std::string>& extra) {
    port_ = FreePort();
    std::vector<std::string> args = {"openssl", "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(port_), "-cert",
                                     cert.cert_file.string(), "-key", cert.key_file.string(),
                                     "-www", "-quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = SpawnQuietly(args);
    // Ready once it accepts TCP connections.
    for (int i = 0; i < 300 && pid_ != 0 && !Accepts(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~OpensslServer() {
    if (pid_ == 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  bool running() const { return pid_ != 0; }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  bool Accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
  }
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace testing_support
