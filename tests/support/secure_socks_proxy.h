// A real secure SOCKS proxy on loopback for tests: microsocks (SOCKS5 with a
// user name and password) behind stunnel, which demands a client certificate
// of the test CA and TLS 1.3 at least (or, for the negative case, speaks
// only TLS 1.2). The certificates are made with the openssl command in a
// temporary folder; the processes are started and stopped (by PID) with the
// objects, and the folder is removed with the certificates.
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

namespace testsupport {

// Starts a program with its standard streams on /dev/null; 0 when it could not start.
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

// Runs a program to its end; its exit status, or -1.
inline int RunToEnd(const std::vector<std::string>& args) {
  const pid_t pid = SpawnQuietly(args);
  if (pid == 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void StopProcess(pid_t& pid) {
  if (pid == 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = 0;
}

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback port that was free a moment ago.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool AcceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

inline bool WaitUntilAccepting(int port, pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (AcceptsConnections(port)) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;  // it died
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct CertFiles {
  std::filesystem::path cert_file, key_file;
  std::string cert, key;  // PEM
};

// The test PKI: a CA, the proxy's certificate signed by it (DNS names
// proxy.test and localhost, no IP address), a client certificate signed by
// it, and a client certificate of another CA that the proxy does not trust.
class ProxyCertificates {
 public:
  ProxyCertificates() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vk-socks-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    std::ofstream(dir_ / "ext.cnf") << "[server]\nsubjectAltName=DNS:proxy.test,DNS:localhost\n"
                                       "extendedKeyUsage=serverAuth\n"
                                       "[client]\nextendedKeyUsage=clientAuth\n";
    ca_ = MakeCA("ca");
    other_ca_ = MakeCA("other-ca");
    server_ = MakeSigned("server", "/CN=proxy.test", "server", ca_);
    client_ = MakeSigned("client", "/CN=plugin", "client", ca_);
    stranger_ = MakeSigned("stranger", "/CN=stranger", "client", other_ca_);
  }
  ~ProxyCertificates() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  ProxyCertificates(const ProxyCertificates&) = delete;
  ProxyCertificates& operator=(const ProxyCertificates&) = delete;

  bool ok() const {
    return !ca_.cert.empty() && !server_.cert.empty() && !client_.cert.empty() &&
           !stranger_.cert.empty();
  }
  const std::filesystem::path& dir() const { return dir_; }
  const CertFiles& ca() const { return ca_; }
  const CertFiles& other_ca() const { return other_ca_; }
  const CertFiles& server() const { return server_; }
  const CertFiles& client() const { return client_; }
  const CertFiles& stranger() const { return stranger_; }

 private:
  CertFiles Files(const std::string& name) {
    CertFiles f;
    f.cert_file = dir_ / (name + ".pem");
    f.key_file = dir_ / (name + ".key");
    return f;
  }
  void Load(CertFiles& f) {
    f.cert = ReadText(f.cert_file);
    f.key = ReadText(f.key_file);
  }
  CertFiles MakeCA(const std::string& name) {
    CertFiles f = Files(name);
    RunToEnd({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-days", "2", "-subj", "/CN=" + name, "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
              "-keyout", f.key_file.string(), "-out", f.cert_file.string()});
    Load(f);
    return f;
  }
  CertFiles MakeSigned(const std::string& name, const std::string& subject,
                       const std::string& section, const CertFiles& ca) {
    CertFiles f = Files(name);
    const std::string csr = (dir_ / (name + ".csr")).string();
    RunToEnd({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-subj", subject, "-keyout", f.key_file.string(), "-out", csr});
    RunToEnd({"openssl", "x509", "-req", "-in", csr, "-CA", ca.cert_file.string(), "-CAkey",
              ca.key_file.string(), "-CAcreateserial", "-days", "2", "-extfile",
              (dir_ / "ext.cnf").string(), "-extensions", section, "-out", f.cert_file.string()});
    Load(f);
    return f;
  }

  std::filesystem::path dir_;
  CertFiles ca_, other_ca_, server_, client_, stranger_;
};

struct SecureSocksProxyOptions {
  std::string user = "proxy-user";
  std::string password = "proxy-pass";
  bool tls12_only = false;  // the proxy speaks TLS 1.2 and nothing newer
};

// microsocks on a loopback port, stunnel in front of it on another.
class SecureSocksProxy {
 public:
  SecureSocksProxy(const ProxyCertificates& certs, SecureSocksProxyOptions opts = {}) {
    socks_port_ = FreeLoopbackPort();
    socks_pid_ = SpawnQuietly({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port_),
                               "-u", opts.user, "-P", opts.password});
    if (socks_pid_ == 0 || !WaitUntilAccepting(socks_port_, socks_pid_)) return;
    tls_port_ = FreeLoopbackPort();
    const std::filesystem::path conf =
        certs.dir() / ("stunnel-" + std::to_string(tls_port_) + ".conf");
    std::ofstream(conf) << "foreground = yes\n"
                           "pid =\n"
                           "debug = 0\n"
                           "[socks]\n"
                           "accept = 127.0.0.1:" << tls_port_ << "\n"
                        << "connect = 127.0.0.1:" << socks_port_ << "\n"
                        << "cert = " << certs.server().cert_file.string() << "\n"
                        << "key = " << certs.server().key_file.string() << "\n"
                        << "CAfile = " << certs.ca().cert_file.string() << "\n"
                        << "verifyChain = yes\n"
                           "requireCert = yes\n"
                        << (opts.tls12_only ? "sslVersionMin = TLSv1.2\nsslVersionMax = TLSv1.2\n"
                                            : "sslVersionMin = TLSv1.3\n");
    tls_pid_ = SpawnQuietly({"stunnel4", conf.string()});
    if (tls_pid_ == 0 || !WaitUntilAccepting(tls_port_, tls_pid_)) {
      StopProcess(tls_pid_);
      tls_port_ = 0;
    }
  }
  ~SecureSocksProxy() {
    StopProcess(tls_pid_);
    StopProcess(socks_pid_);
  }
  SecureSocksProxy(const SecureSocksProxy&) = delete;
  SecureSocksProxy& operator=(const SecureSocksProxy&) = delete;

  bool ok() const { return tls_pid_ != 0 && socks_pid_ != 0 && tls_port_ != 0; }
  // host:port of the TLS side.
  std::string Address() const { return "127.0.0.1:" + std::to_string(tls_port_); }
  int tls_port() const { return tls_port_; }
  // host:port of the plain SOCKS side.
  std::string SocksAddress() const { return "127.0.0.1:" + std::to_string(socks_port_); }

 private:
  pid_t socks_pid_ = 0, tls_pid_ = 0;
  int socks_port_ = 0, tls_port_ = 0;
};

}  // namespace testsupport
