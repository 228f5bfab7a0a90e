// OpenSSL loaded at first use: the first call of a forwarder loads the
// library and reaches the function with its arguments intact (the six
// integer argument registers, vector registers, the vector count of a
// variadic call), threads racing on a first call all reach the function, and
// the plugin executable names neither libssl nor libcrypto as needed.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/openssl/openssl.h"
#include "support/needed_libraries.h"

namespace {

using testsupport::NeededLibraries;

// Where the forwarders are not built (other processors), OpenSSL is linked
// as usual and loaded at start.
bool LinkedAsUsual() { return NeededLibraries("/proc/self/exe").find("libssl") != std::string::npos; }

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

TEST(Forwarders, FirstCallLoadsTheLibraryAndArgumentsArriveIntact) {
  const bool usual = LinkedAsUsual();
  if (!usual) {
    EXPECT_FALSE(backend::openssl::Loaded());
  }
  EXPECT_EQ(OpenSSL_version_num() >> 28, static_cast<unsigned long>(OPENSSL_VERSION_NUMBER) >> 28);
  EXPECT_TRUE(backend::openssl::Loaded());

  // Six arguments: every integer argument register.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(Hex(md, len), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Variadic, with doubles: vector registers and their count in rax reach
  // the function through its first, binding call.
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_NE(bio, nullptr);
  EXPECT_GT(BIO_printf(bio, "%d %s %.3f %c %ld %.1f", 42, "x", 2.5, 'q', 7L, 0.5), 0);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  EXPECT_EQ(std::string(data, static_cast<size_t>(n)), "42 x 2.500 q 7 0.5");
  BIO_free(bio);
}

TEST(Forwarders, ThreadsRacingOnAFirstCallAllReachTheFunction) {
  constexpr int kThreads = 16;
  const unsigned char bytes[] = {0x01, 0xab, 0xff};
  std::atomic<bool> go{false};
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load(std::memory_order_acquire)) {
      }
      char* s = OPENSSL_buf2hexstr(bytes, sizeof bytes);
      got[i] = s ? s : "(null)";
      OPENSSL_free(s);
    });
  }
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  for (const std::string& s : got) EXPECT_EQ(s, "01:AB:FF");
}

TEST(PluginStart, DoesNotNeedOpenSSL) {
  if (LinkedAsUsual()) GTEST_SKIP() << "OpenSSL is linked as usual on this processor";
  const std::string needed = NeededLibraries(VK_PLUGIN_EXE);
  ASSERT_NE(needed.find("libc.so"), std::string::npos) << "readelf printed: " << needed;
  // A shared gRPC (the sanitizer builds) needs OpenSSL itself.
  if (needed.find("libgrpc.so") != std::string::npos) GTEST_SKIP() << "gRPC is linked as a shared library";
  EXPECT_EQ(needed.find("libssl"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libcrypto"), std::string::npos) << needed;
}

}  // namespace
