// TLS counterparts for tests: certificates made with the `openssl` command in
// a temporary folder, and `openssl s_server` processes on loopback that the
// tests start and stop (by PID).
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/certificates.h"
#include "support/loopback_port.h"
#include "support/process.h"

namespace testing_support {

// A self-signed EC certificate and key, made once per test program.
using CertKey = testsupport::CertFiles;

// A temporary folder with a server certificate for "server.test" (no IP in
// it) and a client certificate, removed when the object goes.
class TestCertificates {
 public:
  TestCertificates() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vk-tls-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    server_ = testsupport::MakeSelfSigned(dir_, "server", "/CN=server.test",
                                          {"subjectAltName=DNS:server.test"});
    client_ = testsupport::MakeSelfSigned(dir_, "client", "/CN=client.test",
                                          {"extendedKeyUsage=clientAuth"});
  }
  ~TestCertificates() { std::filesystem::remove_all(dir_); }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool ok() const { return !server_.cert.empty() && !client_.cert.empty(); }
  const CertKey& server() const { return server_; }
  const CertKey& client() const { return client_; }

 private:
  std::filesystem::path dir_;
  CertKey server_, client_;
};

// `openssl s_server -www` on 127.0.0.1 with the given extra arguments; it
// answers each request with a status page. Stopped (SIGTERM, then waited
// for) when the object goes.
class OpensslServer {
 public:
  OpensslServer(const CertKey& cert, const std::vector<std::string>& extra) {
    // A port found free may be taken by another test's server before the
    // openssl server binds it; the openssl server then exits, and it starts
    // again on another port.
    for (int attempt = 0; attempt < 5 && pid_ == 0; ++attempt) {
      port_ = testsupport::FreeLoopbackPort();
      std::vector<std::string> args = {"openssl", "s_server", "-accept",
                                       "127.0.0.1:" + std::to_string(port_), "-cert",
                                       cert.cert_file.string(), "-key", cert.key_file.string(),
                                       "-www", "-quiet"};
      args.insert(args.end(), extra.begin(), extra.end());
      pid_ = testsupport::SpawnQuietly(args);
      // Ready once it accepts TCP connections while it still runs.
      for (int i = 0; i < 300 && pid_ != 0; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = 0;  // it could not bind the port
          break;
        }
        if (testsupport::AcceptsConnections(port_)) {
          // Another server may be the one accepting: the openssl server
          // that could not bind exits at once.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = 0;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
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
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace testing_support
