// A real secure SOCKS proxy on loopback for tests: microsocks (SOCKS5 with a
// user name and password) behind stunnel, which demands a client certificate
// of the test CA and TLS 1.3 at least (or, for the negative case, speaks
// only TLS 1.2). The certificates are made with the openssl command in a
// temporary folder; the processes are started and stopped (by PID) with the
// objects, and the folder is removed with the certificates.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/certificates.h"
#include "support/loopback_port.h"
#include "support/process.h"

namespace testsupport {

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
    const std::filesystem::path ext = dir_ / "ext.cnf";
    server_ = MakeSigned(dir_, "server", "/CN=proxy.test", ext, "server", ca_);
    client_ = MakeSigned(dir_, "client", "/CN=plugin", ext, "client", ca_);
    stranger_ = MakeSigned(dir_, "stranger", "/CN=stranger", ext, "client", other_ca_);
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
  CertFiles MakeCA(const std::string& name) {
    return MakeSelfSigned(dir_, name, "/CN=" + name,
                          {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign"});
  }

  std::filesystem::path dir_;
  CertFiles ca_, other_ca_, server_, client_, stranger_;
};

// One test PKI for the whole test program, made at its first use and removed
// (with its folder) at exit.
inline const ProxyCertificates& SharedProxyCertificates() {
  static const ProxyCertificates certs;
  return certs;
}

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
