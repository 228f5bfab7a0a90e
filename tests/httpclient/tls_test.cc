// TLS of factory-built clients: the checks of GetTLSConfig, and handshakes
// with `openssl s_server` on loopback for trust, server name, client
// certificates and protocol-version bounds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "backend/httpclient/factory.h"
#include "httpclient/tls_server.h"

namespace backend::httpclient {
namespace {

using testing_support::OpensslServer;
using testing_support::TestCertificates;

const TestCertificates& Certs() {
  static const TestCertificates certs;
  return certs;
}

// Reads what the process-wide logger writes while `f` runs. The logger
// writes to a duplicate of the standard error the process started with; that
// descriptor is found by its file and pointed at a pipe for the duration.
std::string CaptureDefaultLog(const std::function<void()>& f) {
  struct stat err_stat {};
  fstat(2, &err_stat);
  int logger_fd = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    struct stat s {};
    if (fd > 2 && fstat(fd, &s) == 0 && s.st_dev == err_stat.st_dev && s.st_ino == err_stat.st_ino) {
      logger_fd = fd;
      break;
    }
  }
  if (logger_fd < 0) return "<logger descriptor not found>";
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "<no pipe>";
  int saved = dup(logger_fd);
  dup2(pipe_fds[1], logger_fd);
  f();
  dup2(saved, logger_fd);
  close(saved);
  close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  return out;
}

Options WithTLS(TLSOptions tls) {
  Options opts;
  opts.TLS = std::move(tls);
  return opts;
}

TEST(TLSConfigTest, BuildsFromTheOptions) {
  ASSERT_TRUE(Certs().ok()) << "openssl could not make certificates";
  const auto& server = Certs().server();
  const auto& client = Certs().client();

  // No TLS record: an empty configuration.
  auto none = GetTLSConfig(Options{});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->RootCAs);

  auto full = GetTLSConfig(WithTLS({.CACertificate = "junk\n" + server.cert + client.cert,
                                    .ClientCertificate = client.cert,
                                    .ClientKey = client.key,
                                    .InsecureSkipVerify = true,
                                    .ServerName = "server.test",
                                    .MinVersion = 0x0303,
                                    .MaxVersion = 0x0304}));
  ASSERT_TRUE(full.has_value()) << full.error().Text();
  ASSERT_TRUE(full->RootCAs);
  EXPECT_EQ(ParseCertificates(*full->RootCAs).count, 2u);
  ASSERT_EQ(full->Certificates.size(), 1u);
  EXPECT_TRUE(full->InsecureSkipVerify);
  EXPECT_EQ(full->ServerName, "server.test");
  EXPECT_EQ(full->MinVersion, 0x0303);
  EXPECT_EQ(full->MaxVersion, 0x0304);
}

TEST(TLSConfigTest, UnusablePemTexts) {
  ASSERT_TRUE(Certs().ok());
  const auto& server = Certs().server();
  const auto& client = Certs().client();
  struct Case {
    const char* name;
    TLSOptions tls;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"CA without a certificate", {.CACertificate = client.key},
       "failed to parse TLS CA PEM certificate"},
      {"CA not PEM at all", {.CACertificate = "not pem"}, "failed to parse TLS CA PEM certificate"},
      {"certificate not PEM", {.ClientCertificate = "x", .ClientKey = client.key},
       "failed to find any PEM data in certificate input"},
      {"certificate input holds a key", {.ClientCertificate = client.key, .ClientKey = client.key},
       "failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks "
       "of the following types: [PRIVATE KEY]"},
      {"key not PEM", {.ClientCertificate = client.cert, .ClientKey = "x"},
       "failed to find any PEM data in key input"},
      {"key input holds a certificate", {.ClientCertificate = client.cert, .ClientKey = client.cert},
       "found a certificate rather than a key in the PEM for the private key"},
      {"key of another certificate", {.ClientCertificate = client.cert, .ClientKey = server.key},
       "private key does not match public key"},
      {"key that does not parse",
       {.ClientCertificate = client.cert,
        .ClientKey = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
       "failed to parse private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = GetTLSConfig(WithTLS(c.tls));
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().Text(), c.error);
    EXPECT_EQ(config.error().Text().find("PRIVATE KEY-----"), std::string::npos);
    // The client fails the same way.
    auto built = New(WithTLS(c.tls));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().Text(), c.error);
  }
}

TEST(TLSConfigTest, HalfAKeyPairIsIgnoredWithAWarning) {
  ASSERT_TRUE(Certs().ok());
  const auto& client = Certs().client();
  for (const TLSOptions& tls : {TLSOptions{.ClientCertificate = client.cert},
                                TLSOptions{.ClientKey = client.key}}) {
    core::Result<TLSConfig> config = core::Fail("not run");
    std::string log = CaptureDefaultLog([&] { config = GetTLSConfig(WithTLS(tls)); });
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    EXPECT_TRUE(config->Certificates.empty());
    EXPECT_NE(log.find("\"@level\":\"warn\""), std::string::npos) << log;
    EXPECT_NE(log.find(tls.ClientKey.empty() ? "the client key is missing"
                                             : "the client certificate is missing"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("BEGIN"), std::string::npos) << "PEM text in the log";
  }
}

TEST(TLSHandshakeTest, AgainstOpensslServer) {
  ASSERT_TRUE(Certs().ok());
  const auto& server = Certs().server();
  const auto& client = Certs().client();
  const std::string client_ca = Certs().client().cert_file.string();
  const std::string server_cert = server.cert_file.string(), server_key = server.key_file.string();
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    TLSOptions tls;
    bool ok;
    std::string error_part = "";  // a part of the error text when not ok
  };
  const TLSOptions trusted{.CACertificate = server.cert, .ServerName = "server.test"};
  auto with = [&](auto change) {
    TLSOptions t = trusted;
    change(t);
    return t;
  };
  const std::vector<Case> cases = {
      {"trusted root and server name", {}, trusted, true},
      {"the URL's address is not in the certificate", {}, with([](TLSOptions& t) { t.ServerName = ""; }),
       false, "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"another server name", {}, with([](TLSOptions& t) { t.ServerName = "other.test"; }), false,
       "hostname mismatch"},
      {"system roots do not know the server", {}, TLSOptions{.ServerName = "server.test"}, false,
       "self-signed certificate"},
      {"skip verify", {}, TLSOptions{.InsecureSkipVerify = true}, true},
      {"client certificate demanded, none given", {"-Verify", "1", "-CAfile", client_ca}, trusted, false,
       "certificate required"},
      {"client certificate demanded and given",
       {"-Verify", "1", "-CAfile", client_ca},
       with([&](TLSOptions& t) {
         t.ClientCertificate = client.cert;
         t.ClientKey = client.key;
       }),
       true},
      {"client certificate without its key", {"-Verify", "1", "-CAfile", client_ca},
       with([&](TLSOptions& t) { t.ClientCertificate = client.cert; }), false, "certificate required"},
      {"server TLS 1.2 only, client at least 1.3", {"-tls1_2"},
       with([](TLSOptions& t) { t.MinVersion = 0x0304; }), false, "protocol version"},
      {"server TLS 1.2 only, client at most 1.2", {"-tls1_2"},
       with([](TLSOptions& t) { t.MaxVersion = 0x0303; }), true},
      {"server TLS 1.3 only, client at most 1.2", {"-tls1_3"},
       with([](TLSOptions& t) { t.MaxVersion = 0x0303; }), false, "protocol version"},
      {"server TLS 1.3 only, client at least 1.3", {"-tls1_3"},
       with([](TLSOptions& t) { t.MinVersion = 0x0304; }), true},
      // The server refuses a handshake whose SNI is not its name.
      {"SNI carries the server name",
       {"-servername", "server.test", "-cert2", server_cert, "-key2", server_key, "-servername_fatal"},
       TLSOptions{.InsecureSkipVerify = true, .ServerName = "server.test"}, true},
      {"SNI with another name is refused",
       {"-servername", "server.test", "-cert2", server_cert, "-key2", server_key, "-servername_fatal"},
       TLSOptions{.InsecureSkipVerify = true, .ServerName = "wrong.test"}, false, "unrecognized name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpensslServer s(server, c.server_args);
    ASSERT_TRUE(s.running());
    Options opts = WithTLS(c.tls);
    opts.Timeouts = DefaultTimeoutOptions();
    opts.Timeouts->Timeout = std::chrono::seconds(5);
    auto client = New(opts);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    auto req = NewRequest(core::Context::Background(), "GET", s.Url());
    ASSERT_TRUE(req.has_value());
    auto resp = (*client)->Do(*req);
    if (c.ok) {
      ASSERT_TRUE(resp.has_value()) << resp.error().Text();
      EXPECT_EQ(resp->status_code, 200);
    } else {
      ASSERT_FALSE(resp.has_value());
      EXPECT_TRUE(core::HasKind(resp.error(), core::ErrorKind::kNetwork)) << resp.error().Text();
      EXPECT_NE(resp.error().Text().find(c.error_part), std::string::npos) << resp.error().Text();
    }
  }
}

}  // namespace
}  // namespace backend::httpclient
