// TLS configuration of outgoing connections, as the client factory builds it
// from `TLSOptions` (options.h) and hands it to the transport.
//
// `GetTLSConfig` (factory.h) checks every PEM text when it builds the
// configuration, so a transport never sees an unusable certificate. Plain
// value records; safe to read from many threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace backend::httpclient {

// A client certificate chain and its private key, both as PEM texts that
// parse and belong together.
struct TLSKeyPair {
  std::string CertificatePEM;  // leaf first
  std::string KeyPEM;
};

struct TLSConfig {
  // Do not verify the server's certificate chain and host name.
  bool InsecureSkipVerify = false;
  // Name for SNI and certificate verification; empty: the request's host.
  std::string ServerName;
  // The only trusted roots, as PEM; absent: the system's trust store.
  std::optional<std::string> RootCAs;
  // Client certificates; the transport presents the first.
  std::vector<TLSKeyPair> Certificates;
  // TLS protocol versions (0x0303 = TLS 1.2); 0: the TLS library's bound.
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;
};

// The certificates found in `pem` (blocks of other types and certificates
// that do not parse are skipped), re-encoded as PEM, and their number.
struct ParsedCertificates {
  std::string pem;
  size_t count = 0;
};
ParsedCertificates ParseCertificates(std::string_view pem);

// Checks a certificate chain and a private key given as PEM and returns them
// in canonical PEM form. Errors read like
// "failed to find any PEM data in key input" or
// "private key does not match public key"; they never contain key material.
core::Result<TLSKeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

}  // namespace backend::httpclient
