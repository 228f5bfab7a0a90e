/*
 * Runs TLS to the proxy on a non-blocking socket with OpenSSL. TLSClient::New loads the root
 * certificates and the client's key pair into one SSL_CTX, and Handshake makes a session from it
 * for each connection. Handshake, TLSRead and TLSWrite share a pattern: clear the thread's error
 * state, make the SSL call, and on a want-read or want-write result wait through DialLimits and
 * call again. Bytes reach the socket through a BIO defined here, which neither owns nor closes the
 * descriptor.
 */
#include "backend/proxy/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "backend/proxy/pem.h"
#include "core/format.h"
#include "core/strings.h"

namespace backend::proxy {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

core::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return core::Fail("open " + path + ": " + core::ErrnoText(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Only the input stream is checked, so an empty file gives an empty string and is left for the
  // PEM parsing to refuse.
  if (in.bad()) return core::Fail("read " + path + ": input/output error");
  return text.str();
}

// Adds the CA certificates of one PEM text to `store`; the number added, or
// "root ca is invalid" when the text does not start with a certificate.
core::Result<int> AddRoots(X509_STORE* store, std::string_view pem) {
  const std::vector<PemBlock> blocks = PemBlocks(pem);
  if (blocks.empty() || blocks.front().type != "CERTIFICATE") return core::Fail("root ca is invalid");
  int added = 0;
  for (const PemBlock& b : blocks) {
    if (b.type != "CERTIFICATE") continue;
    X509Ptr cert = ParseX509(b.der);
    // The store takes its own reference, so `cert` can be released. A certificate that cannot be
    // parsed or added is not counted, and New treats a count of 0 as a failure.
    if (cert && X509_STORE_add_cert(store, cert.get()) == 1) ++added;
    ERR_clear_error();
  }
  return added;
}

// What the client presents to the proxy. The order of `chain` is that of the PEM text, so the leaf
// must come first there.
struct KeyPair {
  std::vector<X509Ptr> chain;  // leaf first
  KeyPtr key{nullptr, &EVP_PKEY_free};
};

core::Result<KeyPair> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair pair;
  const std::vector<PemBlock> certs = PemBlocks(cert_pem);
  for (const PemBlock& b : certs) {
    if (b.type != "CERTIFICATE") continue;
    X509Ptr cert = ParseX509(b.der);
    // Unlike in AddRoots, one malformed certificate fails the whole pair.
    if (!cert) return core::Fail("failed to parse certificate: malformed certificate");
    pair.chain.push_back(std::move(cert));
  }
  if (pair.chain.empty()) return core::Fail("failed to find any PEM data in certificate input");
  const PemBlock* key_block = nullptr;
  const std::vector<PemBlock> keys = PemBlocks(key_pem);
  for (const PemBlock& b : keys) {
    // Matches "PRIVATE KEY" as well as "RSA PRIVATE KEY" or "EC PRIVATE KEY", and passes over
    // other blocks such as "EC PARAMETERS". The first match is used.
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      key_block = &b;
      break;
    }
  }
  if (key_block == nullptr) return core::Fail("failed to find any PEM data in key input");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(key_block->der.data());
  // The key's type is found from the DER itself, so the block's label plays no further part.
  pair.key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_block->der.size())));
  if (!pair.key) {
    ERR_clear_error();
    return core::Fail("failed to parse private key");
  }
  // Compares the key with the leaf, so a mismatched pair is reported when the client is built and
  // not during a handshake.
  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return core::Fail("private key does not match public key");
  }
  return pair;
}

// ---- a socket BIO that never raises SIGPIPE ----

int SocketOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// EINTR is included, so an interrupted call is simply made again by the loops below.
bool Retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int BioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
  // could end the process.
  const ssize_t n = ::send(SocketOf(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // The retry flag is what makes SSL_get_error answer SSL_ERROR_WANT_WRITE; without it a full
  // socket buffer would look like a failure.
  if (n < 0 && Retryable(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  // A return of 0 means the peer closed its side; no retry flag is set then, so OpenSSL treats it
  // as the end of the stream.
  const ssize_t n = ::recv(SocketOf(b), data, static_cast<size_t>(len), 0);
  if (n < 0 && Retryable(errno)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during a handshake and needs success for that, though nothing is
// buffered here. Other commands get 0.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

// Leaves the descriptor open; closing it is up to its owner.
int BioDestroy(BIO*) { return 1; }

BIO_METHOD* SocketMethod() {
  // Built once, on first use, and kept for the life of the process, because each BIO made from it
  // points to it.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "proxy socket");
    BIO_meth_set_write(m, &BioWrite);
    BIO_meth_set_read(m, &BioRead);
    BIO_meth_set_ctrl(m, &BioCtrl);
    BIO_meth_set_create(m, &BioCreate);
    BIO_meth_set_destroy(m, &BioDestroy);
    return m;
  }();
  return method;
}

core::Error EofError() { return core::Error("EOF").WithKinds(core::ErrorKind::kNetwork); }

// The error of a failed SSL call that returned `ret`.
core::Error Failure(SSL* ssl, int ret, int ssl_error, int saved_errno) {
  // The queue must be read before it is cleared, since the reason text below comes from this code.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const long verify = SSL_get_verify_result(ssl);
  // Checked first because it names the cause, such as an expired certificate or a wrong host name,
  // where the queued error only says that verification failed.
  if (verify != X509_V_OK) {
    return core::Error(std::string("tls: failed to verify certificate: ") +
                       X509_verify_cert_error_string(verify))
        .WithKinds(core::ErrorKind::kNetwork);
  }
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return EofError();
  if (ssl_error == SSL_ERROR_SYSCALL && code == 0) {
    // No queued error and no errno means that the peer hung up without a TLS close message.
    if (ret == 0 || saved_errno == 0) return EofError();
    return core::Error("read: " + core::ErrnoText(saved_errno)).WithKinds(core::ErrorKind::kNetwork);
  }
  // The same hang-up can also arrive as a queued error with this reason.
  if (code != 0 && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return EofError();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return core::Error(std::string("tls: ") + (reason != nullptr ? reason : "internal error"))
      .WithKinds(core::ErrorKind::kNetwork);
}

// Waits for what the failed call wants; false (with `err` set) when it
// wants nothing that waiting can give.
core::Status WaitFor(int ssl_error, int fd, const DialLimits& limits) {
  // The direction comes from the error and not from the call, because a read may have to send
  // first and a write may have to receive.
  if (ssl_error == SSL_ERROR_WANT_READ) return limits.Wait(fd, POLLIN);
  if (ssl_error == SSL_ERROR_WANT_WRITE) return limits.Wait(fd, POLLOUT);
  return core::Fail(core::Error("unexpected tls state"));
}

bool Wants(int ssl_error) {
  return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE;
}

}  // namespace

TLSSession& TLSSession::operator=(TLSSession&& other) noexcept {
  if (this != &other) {
    // The session held so far is freed before the other is taken; `other` is left null, so its
    // destructor frees nothing.
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = other.ssl_;
    other.ssl_ = nullptr;
  }
  return *this;
}

TLSSession::~TLSSession() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

ssl_st* TLSSession::release() {
  // The caller takes over the session and must free it.
  ssl_st* s = ssl_;
  ssl_ = nullptr;
  return s;
}

core::Result<std::shared_ptr<const TLSClient>> TLSClient::New(const ClientCfg& cfg) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  if (!store) return core::Fail("tls: out of memory");
  std::string cert_pem, key_pem;
  // PEM texts win over files: once RootCAsVals has an entry, the client certificate and key come
  // from the *Val fields too, and no file is read.
  if (!cfg.RootCAsVals.empty()) {
    for (const std::string& pem : cfg.RootCAsVals) {
      auto added = AddRoots(store.get(), pem);
      if (!added) return core::Fail(added.error());
      if (*added == 0) return core::Fail("failed to append CA certificate to pool");
    }
    cert_pem = cfg.ClientCertVal;
    key_pem = cfg.ClientKeyVal;
  } else if (!cfg.RootCAs.empty()) {
    for (const std::string& path : cfg.RootCAs) {
      auto pem = ReadFile(path);
      if (!pem) return core::Fail(pem.error());
      auto added = AddRoots(store.get(), *pem);
      if (!added) return core::Fail(added.error());
      if (*added == 0) return core::Fail("failed to append CA certificate " + path);
    }
    auto cert = ReadFile(cfg.ClientCert);
    if (!cert) return core::Fail(cert.error());
    auto key = ReadFile(cfg.ClientKey);
    if (!key) return core::Fail(key.error());
    cert_pem = std::move(*cert);
    key_pem = std::move(*key);
  } else {
    return core::Fail("one or more root ca are required");
  }
  auto pair = ParseKeyPair(cert_pem, key_pem);
  // Wipes the key's text before the result is examined, so a failed parse does not skip it.
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  if (!pair) return core::Fail(pair.error());

  std::string server_name = cfg.ServerName;
  if (server_name.empty()) {
    // Without a configured name the proxy must prove the name we dial.
    if (auto hp = SplitHostPort(cfg.ProxyAddress)) server_name = hp->host;
  }
  // OpenSSL checks no name at all when given an empty one, so the client is refused instead.
  if (server_name.empty()) return core::Fail("no server name to check the proxy certificate against");

  std::shared_ptr<TLSClient> client(new TLSClient());
  // `client` owns the context from here on, so each early return below frees it through
  // ~TLSClient.
  client->ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX* ctx = client->ctx_;
  if (ctx == nullptr) {
    ERR_clear_error();
    return core::Fail("tls: out of memory");
  }
  // A proxy that cannot speak TLS 1.3 fails the handshake.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // SSL_write may then accept part of the data, and a retry may pass a different buffer address;
  // TLSWrite relies on the first.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_cert_store(ctx, store.release());  // the pool is the only trust
  // Each step runs only if the one before succeeded, so the error read below belongs to the step
  // that failed.
  bool ok = SSL_CTX_use_certificate(ctx, pair->chain.front().get()) == 1;
  for (size_t i = 1; ok && i < pair->chain.size(); ++i) {
    // add1 takes a reference of its own, so `pair` can still free its certificates.
    ok = SSL_CTX_add1_chain_cert(ctx, pair->chain[i].get()) == 1;
  }
  ok = ok && SSL_CTX_use_PrivateKey(ctx, pair->key.get()) == 1;
  if (!ok) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return core::Fail(std::string("tls: ") + (reason != nullptr ? reason : "unusable client certificate"));
  }
  // Must come before the move in the next statement, which empties `server_name`.
  client->server_name_is_ip_ = IsIPLiteral(server_name);
  client->server_name_ = std::move(server_name);
  return std::shared_ptr<const TLSClient>(std::move(client));
}

TLSClient::~TLSClient() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

core::Result<TLSSession> TLSClient::Handshake(int fd, const DialLimits& limits) const {
  // State that belongs to one connection lives in the session, which is why this method can be
  // const and the client shared.
  TLSSession session(SSL_new(ctx_));
  SSL* ssl = session.get();
  if (ssl == nullptr) {
    ERR_clear_error();
    return core::Fail("tls: out of memory");
  }
  AttachSocket(ssl, fd);
  // Belongs to `ssl` and must not be freed.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool ok;
  if (server_name_is_ip_) {
    // Matches the address entries of the certificate. No server name is sent, as that TLS
    // extension carries host names only.
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, server_name_.c_str()) == 1;
  } else {
    // "*.example.com" still matches "a.example.com", but a pattern such as "a*.example.com" does
    // not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, server_name_.c_str(), server_name_.size()) == 1 &&
         SSL_set_tlsext_host_name(ssl, server_name_.c_str()) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    return core::Fail("tls: invalid server name " + core::Quote(server_name_));
  }
  for (;;) {
    // SSL_get_error looks at the thread's error queue, so a leftover entry would make a plain
    // retry look fatal. Zeroing errno lets Failure tell a hang-up from a failed system call.
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl);
    if (rc == 1) return session;
    // Taken at once, before later calls can change errno.
    const int saved_errno = errno;
    const int err = SSL_get_error(ssl, rc);
    if (!Wants(err)) return core::Fail(Failure(ssl, rc, err, saved_errno));
    if (auto st = WaitFor(err, fd, limits); !st) {
      return core::Fail(core::Errorf("tls handshake: %w", st.error()));
    }
  }
}

core::Result<size_t> TLSRead(ssl_st* ssl, int fd, char* buf, size_t n, const DialLimits& limits) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    // SSL_read takes an int, so the length is capped; a short read is within the contract of the
    // caller.
    const int rc = SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (rc > 0) return static_cast<size_t>(rc);
    const int saved_errno = errno;
    const int err = SSL_get_error(ssl, rc);
    if (!Wants(err)) {
      core::Error e = Failure(ssl, rc, err, saved_errno);
      // Relies on the exact text made by EofError: changing it there would turn the end of the
      // stream into an error here.
      if (e.Text() == "EOF") return 0;
      return core::Fail(e);
    }
    if (auto st = WaitFor(err, fd, limits); !st) return core::Fail(st.error());
  }
}

core::Status TLSWrite(ssl_st* ssl, int fd, std::string_view data, const DialLimits& limits) {
  while (!data.empty()) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
    if (rc > 0) {
      // With partial writes a call may take one record: 40000 bytes can go as 16384, 16384 and
      // 7232. If a later round fails, the earlier bytes are already sent.
      data.remove_prefix(static_cast<size_t>(rc));
      continue;
    }
    const int saved_errno = errno;
    const int err = SSL_get_error(ssl, rc);
    if (!Wants(err)) return core::Fail(Failure(ssl, rc, err, saved_errno));
    if (auto st = WaitFor(err, fd, limits); !st) return core::Fail(st.error());
  }
  return {};
}

void AttachSocket(ssl_st* ssl, int fd) {
  BIO* bio = BIO_new(SocketMethod());
  // The descriptor's number itself is stored in the data pointer, where SocketOf reads it back;
  // nothing is allocated.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // Passing the same BIO for both directions hands over a single reference, which SSL_free
  // releases.
  SSL_set_bio(ssl, bio, bio);
}

}  // namespace backend::proxy
