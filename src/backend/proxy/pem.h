// PEM blocks and DER certificates, read with OpenSSL, for the TLS settings of
// the HTTP transports and of the proxy connection. Pure functions, safe for
// concurrent use.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace backend::proxy {

struct PemBlock {
  std::string type;          // "CERTIFICATE", "PRIVATE KEY", ...
  bool has_headers = false;  // the block carries header lines ("Proc-Type: ...")
  std::string der;           // the decoded contents
};

// Every PEM block of `text`, in order. Text between blocks is ignored; a
// malformed block ends the list. OpenSSL's copy of each block's contents is
// wiped once taken (it may hold a private key).
std::vector<PemBlock> PemBlocks(std::string_view text);

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The certificate that `der` holds; null unless it is exactly one DER
// certificate. Leaves no error queued in OpenSSL.
X509Ptr ParseX509(std::string_view der);

}  // namespace backend::proxy
