#include "backend/httpclient/tls_config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace backend::httpclient {
namespace {

struct PemBlock {
  std::string type;
  bool has_headers = false;
  std::string der;
};

// Every PEM block of `text`, in order. Text between blocks is ignored; a
// malformed block ends the list, as it ends the PEM reader.
std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  if (text.empty()) return blocks;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    PemBlock b;
    b.type = name;
    b.has_headers = header != nullptr && header[0] != '\0';
    b.der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    blocks.push_back(std::move(b));
  }
  ERR_clear_error();
  return blocks;
}

std::string WritePem(std::string_view type, std::string_view der) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  std::string t(type);
  PEM_write_bio(out.get(), t.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* p = nullptr;
  long n = BIO_get_mem_data(out.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string TypeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) out.push_back(' ');
    out += types[i];
  }
  return out + "]";
}

X509* ParseX509(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

ParsedCertificates ParseCertificates(std::string_view pem) {
  ParsedCertificates out;
  for (const PemBlock& b : PemBlocks(pem)) {
    if (b.type != "CERTIFICATE" || b.has_headers) continue;
    X509* cert = ParseX509(b.der);
    if (cert == nullptr) continue;
    X509_free(cert);
    out.pem += WritePem("CERTIFICATE", b.der);
    ++out.count;
  }
  ERR_clear_error();
  return out;
}

core::Result<TLSKeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  std::vector<std::string> chain;
  std::vector<std::string> skipped;
  const std::vector<PemBlock> cert_blocks = PemBlocks(cert_pem);
  for (const PemBlock& b : cert_blocks) {
    if (b.type == "CERTIFICATE") {
      chain.push_back(b.der);
    } else {
      skipped.push_back(b.type);
    }
  }
  if (chain.empty()) {
    if (skipped.empty()) return core::Fail("failed to find any PEM data in certificate input");
    return core::Fail(
        "failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: " +
        TypeList(skipped));
  }

  skipped.clear();
  const PemBlock* key_block = nullptr;
  const std::vector<PemBlock> key_blocks = PemBlocks(key_pem);
  for (const PemBlock& b : key_blocks) {
    if (b.type == "PRIVATE KEY" || EndsWith(b.type, " PRIVATE KEY")) {
      key_block = &b;
      break;
    }
    skipped.push_back(b.type);
  }
  if (key_block == nullptr) {
    if (skipped.empty()) return core::Fail("failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return core::Fail("found a certificate rather than a key in the PEM for the private key");
    }
    return core::Fail(
        "failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: " +
        TypeList(skipped));
  }

  std::unique_ptr<X509, decltype(&X509_free)> leaf(ParseX509(chain[0]), &X509_free);
  if (!leaf) {
    ERR_clear_error();
    return core::Fail("failed to parse certificate: malformed certificate");
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(key_block->der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_block->der.size())), &EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return core::Fail("failed to parse private key");
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return core::Fail("private key does not match public key");
  }

  TLSKeyPair pair;
  for (const std::string& der : chain) pair.CertificatePEM += WritePem("CERTIFICATE", der);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  pair.KeyPEM.assign(data, static_cast<size_t>(n));
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  return pair;
}

}  // namespace backend::httpclient
