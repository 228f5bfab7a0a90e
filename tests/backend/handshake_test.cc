// The handshake pieces: version negotiation, the socket path and group, the
// generated server certificate, the handshake line, and the command line.
#include "backend/handshake.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sstream>

#include <gtest/gtest.h>

#include "backend/datasource/flags.h"

namespace backend {
namespace {

// Checks what a plugin needs to introduce itself to its host: agreeing on a version, choosing a
// socket and sharing it with a group, making a certificate, and printing the handshake line, plus
// the command-line flags. Text results are compared character by character, and diagnostics are
// written to a stream the caller passes in, so the tests can read them back. The socket tests work
// on real files under /tmp and remove what they create.
TEST(HandshakeTest, NegotiateVersion) {
  struct Case {
    std::string host;
    int want;
    std::string want_diag;
  };
  const Case cases[] = {
      {"2", 2, ""},
      {"1", 2, ""},  // no match: the plugin's lowest version
      // Each report is a line of its own, so that a log record written next
      // starts on a fresh line.
      {"x,2", 2, "server sent invalid plugin version \"x\"\n"},
      {"x,,2", 2, "server sent invalid plugin version \"x\"\nserver sent invalid plugin version \"\"\n"},
      {"1,2,3", 2, ""},
      {"", 2, ""},
  };
  for (const Case& c : cases) {
    std::ostringstream diag;
    EXPECT_EQ(handshake::NegotiateVersion(c.host, {2}, diag), c.want) << c.host;
    EXPECT_EQ(diag.str(), c.want_diag) << c.host;
  }
  std::ostringstream diag;
  // The two sides share 1 and 3, and the higher one is chosen.
  EXPECT_EQ(handshake::NegotiateVersion("1,3", {1, 2, 3}, diag), 3);
}

TEST(HandshakeTest, HandshakeLine) {
  // Without a certificate the field is empty but its separator stays, so the line ends in "grpc|".
  // The last flag adds "|true" when set and adds no field at all when it is not.
  EXPECT_EQ(handshake::HandshakeLine(2, "unix", "/tmp/plugin1", "", false),
            "1|2|unix|/tmp/plugin1|grpc|\n");
  EXPECT_EQ(handshake::HandshakeLine(2, "unix", "/tmp/plugin1", "QUJD", true),
            "1|2|unix|/tmp/plugin1|grpc|QUJD|true\n");
}

TEST(HandshakeTest, Base64WithoutPadding) {
  EXPECT_EQ(handshake::Base64RawStd(""), "");
  // One byte is 8 bits and fills two 6-bit characters, so "f" gives "Zg" where padded base64 would
  // give "Zg==".
  EXPECT_EQ(handshake::Base64RawStd("f"), "Zg");
  EXPECT_EQ(handshake::Base64RawStd("fo"), "Zm8");
  EXPECT_EQ(handshake::Base64RawStd("foo"), "Zm9v");
  // The bits of ff fe split into 63, 63 and 56, which are '/', '/' and '4'. The URL alphabet would
  // have '_' in place of '/'.
  EXPECT_EQ(handshake::Base64RawStd("\xff\xfe"), "//4");
}

TEST(HandshakeTest, SocketPath) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir_tmpl[] = "/tmp/vk-sock-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_tmpl), nullptr);
  std::string dir = dir_tmpl;
  core::Result<std::string> a = handshake::NewSocketPath(dir);
  core::Result<std::string> b = handshake::NewSocketPath(dir);
  ASSERT_TRUE(a && b);
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test.
  EXPECT_EQ(a->rfind(dir + "/plugin", 0), 0u);
  EXPECT_NE(*a, *b);
  EXPECT_NE(::access(a->c_str(), F_OK), 0);  // the reserved name is free again

  // A directory whose socket path would not fit is refused, not truncated.
  core::Result<std::string> long_path = handshake::NewSocketPath("/tmp/" + std::string(120, 'd'));
  ASSERT_FALSE(long_path);
  // The directory alone has 125 characters, more than the 108 bytes Linux gives a Unix socket
  // path.
  EXPECT_NE(long_path.error().Text().find("longer than"), std::string::npos);
  ::rmdir(dir.c_str());
}

TEST(HandshakeTest, SocketGroup) {
  // A number is taken as the group id itself.
  EXPECT_EQ(handshake::LookupSocketGroup("1234").value(), 1234u);
  core::Result<uint32_t> missing = handshake::LookupSocketGroup("no-such-group-vk");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "failed to find gid from \"no-such-group-vk\": group: unknown group no-such-group-vk");
  // The process's own group, by name.
  struct group* g = ::getgrgid(::getgid());
  // A process can run with a group id that has no entry in the group database, and g would then be
  // null.
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(handshake::LookupSocketGroup(g->gr_name).value(), ::getgid());

  char path[] = "/tmp/vk-group-XXXXXX";
  // mkstemp creates the file with mode 0600 at most, so the group access checked below has to come
  // from ShareSocketWithGroup.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Handing a file to the process's own group needs no extra privilege, so the test also runs
  // without root.
  ASSERT_TRUE(handshake::ShareSocketWithGroup(path, ::getgid()));
  struct stat st {};
  ASSERT_EQ(::stat(path, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, ::getgid());
  ::unlink(path);
}

TEST(HandshakeTest, GeneratedServerCertificate) {
  core::Result<handshake::ServerCertificate> cert = handshake::GenerateServerCertificate();
  ASSERT_TRUE(cert) << cert.error().Text();
  // d2i_X509 moves the pointer it is given past the bytes it reads, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(cert->cert_der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->cert_der.size()));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  // The result 1 stands for a version 3 certificate marked as a CA. Other non-zero results stand
  // for weaker signs of one.
  EXPECT_EQ(X509_check_ca(x), 1);
  EXPECT_NE(X509_get_extended_key_usage(x) & XKU_SSL_SERVER, 0u);
  EXPECT_NE(X509_get_extended_key_usage(x) & XKU_SSL_CLIENT, 0u);
  // Valid now, and still in 29 years.
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(x)), 0);
  time_t in_29_years = time(nullptr) + 29L * 365 * 24 * 3600;
  // The comparison returns 0 on an unreadable time, so asking for strictly more than 0 fails on
  // that too.
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(x), &in_29_years), 0);
  // The key is borrowed from x, so it is not freed here and must not be used after X509_free.
  EVP_PKEY* key = X509_get0_pubkey(x);
  EXPECT_EQ(EVP_PKEY_base_id(key), EVP_PKEY_EC);
  EXPECT_EQ(X509_verify(x, key), 1);  // self-signed
  X509_free(x);

  // The PEM forms parse, and ParsedCertificates keeps what parses only.
  EXPECT_FALSE(handshake::ParsedCertificates(cert->cert_pem).empty());
  EXPECT_TRUE(handshake::ParsedCertificates("not a certificate").empty());
  EXPECT_EQ(handshake::ParsedCertificates("junk\n" + cert->cert_pem), cert->cert_pem);
}

TEST(FlagsTest, CommandLine) {
  using datasource::FlagsOutcome;
  struct Case {
    std::vector<std::string> args;
    FlagsOutcome want;
    bool version, standalone;
    std::string diag_start;
  };
  // Parsing stops at the first argument that is not a flag, or at "--". With "-standalone=1",
  // "rest", "-version" the version flag therefore stays false.
  const Case cases[] = {
      {{}, FlagsOutcome::kOk, false, false, ""},
      {{"-version"}, FlagsOutcome::kOk, true, false, ""},
      {{"--standalone", "-version=false"}, FlagsOutcome::kOk, false, true, ""},
      {{"-standalone=1", "rest", "-version"}, FlagsOutcome::kOk, false, true, ""},
      {{"--", "-version"}, FlagsOutcome::kOk, false, false, ""},
      {{"-nope"}, FlagsOutcome::kError, false, false, "flag provided but not defined: -nope\nUsage of prog:\n"},
      {{"-version=maybe"}, FlagsOutcome::kError, true, false,
       "invalid boolean value \"maybe\" for -version: parse error\n"},
      {{"---x"}, FlagsOutcome::kError, false, false, "bad flag syntax: ---x\n"},
      {{"-h"}, FlagsOutcome::kHelp, false, false, "Usage of prog:\n"},
      {{"-help"}, FlagsOutcome::kHelp, false, false, "Usage of prog:\n"},
  };
  for (const Case& c : cases) {
    datasource::Flags flags;
    std::ostringstream diag;
    FlagsOutcome got = datasource::ParseFlags("prog", c.args, flags, diag);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(got, c.want) << joined;
    // Flag values are compared for a successful parse alone. After an error or a help request the
    // test expects nothing of them.
    if (got == FlagsOutcome::kOk) {
      EXPECT_EQ(flags.version, c.version) << joined;
      EXPECT_EQ(flags.standalone, c.standalone) << joined;
    }
    // diag_start is a beginning, so rows need not repeat the usage text that may follow. The full
    // usage is compared once below.
    EXPECT_EQ(diag.str().substr(0, c.diag_start.size()), c.diag_start) << joined;
  }
  std::ostringstream usage;
  datasource::Flags flags;
  std::vector<std::string> help{"-h"};
  datasource::ParseFlags("prog", help, flags, usage);
  EXPECT_EQ(usage.str(),
            "Usage of prog:\n"
            "  -buildinfo\n    \tprint build info and exit\n"
            "  -standalone\n    \tshould this run standalone\n"
            "  -version\n    \tprint version and exit\n");
}

}  // namespace
}  // namespace backend
