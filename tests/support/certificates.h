// Certificates and keys for tests, made with the `openssl` command in a
// folder the caller owns (EC P-256 keys, valid for two days).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// A certificate and its key: the files and their PEM text. The texts are
// empty when openssl failed.
struct CertFiles {
  std::filesystem::path cert_file, key_file;
  std::string cert, key;  // PEM
};

namespace certificates_internal {

inline CertFiles Files(const std::filesystem::path& dir, const std::string& name) {
  CertFiles f;
  f.cert_file = dir / (name + ".pem");
  f.key_file = dir / (name + ".key");
  return f;
}

inline void Load(CertFiles& f) {
  f.cert = ReadText(f.cert_file);
  f.key = ReadText(f.key_file);
}

}  // namespace certificates_internal

// A self-signed certificate `dir`/`name`.pem with its key `dir`/`name`.key,
// for `subject` ("/CN=..."), with each of `extensions` added as it stands
// ("subjectAltName=DNS:server.test", "basicConstraints=critical,CA:TRUE").
inline CertFiles MakeSelfSigned(const std::filesystem::path& dir, const std::string& name,
                                const std::string& subject,
                                const std::vector<std::string>& extensions) {
  CertFiles f = certificates_internal::Files(dir, name);
  std::vector<std::string> args = {"openssl", "req",   "-x509", "-newkey",
                                   "ec",      "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                   "-nodes",  "-days", "2",     "-subj",
                                   subject};
  for (const std::string& ext : extensions) {
    args.push_back("-addext");
    args.push_back(ext);
  }
  args.insert(args.end(), {"-keyout", f.key_file.string(), "-out", f.cert_file.string()});
  RunToEnd(args);
  certificates_internal::Load(f);
  return f;
}

// A certificate `dir`/`name`.pem for `subject`, signed by `ca`, with the
// extensions of `section` in the OpenSSL configuration file `extfile`.
inline CertFiles MakeSigned(const std::filesystem::path& dir, const std::string& name,
                            const std::string& subject, const std::filesystem::path& extfile,
                            const std::string& section, const CertFiles& ca) {
  CertFiles f = certificates_internal::Files(dir, name);
  const std::string csr = (dir / (name + ".csr")).string();
  RunToEnd({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-subj", subject, "-keyout", f.key_file.string(), "-out", csr});
  RunToEnd({"openssl", "x509", "-req", "-in", csr, "-CA", ca.cert_file.string(), "-CAkey",
            ca.key_file.string(), "-CAcreateserial", "-days", "2", "-extfile", extfile.string(),
            "-extensions", section, "-out", f.cert_file.string()});
  certificates_internal::Load(f);
  return f;
}

}  // namespace testsupport
