/*
 * Turns PEM text into decoded blocks and DER bytes into certificates, clearing OpenSSL's error
 * queue at the end so that later calls on the thread do not see stale errors.
 */
#include "backend/proxy/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace backend::proxy {

std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  if (text.empty()) return blocks;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  while (bio) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The end of the text and a malformed block both end the loop here; blocks read so far are
    // kept.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    PemBlock b;
    b.type = name;
    b.has_headers = header != nullptr && header[0] != '\0';
    b.der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(len));
    blocks.push_back(std::move(b));
  }
  ERR_clear_error();
  return blocks;
}

X509Ptr ParseX509(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
  // d2i_X509 moves `p` past what it consumed, so stopping short of the end means trailing bytes,
  // and the result is dropped.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

}  // namespace backend::proxy
