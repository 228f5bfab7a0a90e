#include "backend/httpclient/curl_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "backend/httpclient/dial_relay.h"
#include "backend/httpclient/limits.h"
#include "backend/libcurl/libcurl.h"
#include "backend/profiling/runtime/mutex.h"
#include "backend/tracing/curl_client_trace.h"
#include "core/format.h"
#include "core/http_header.h"
#include "core/memory.h"
#include "core/strings.h"

namespace backend::httpclient {
namespace {

using core::ErrorKind;
using Clock = core::Context::Clock;

// How often a running transfer looks at its context and its time limits
// when the network is quiet.
constexpr std::chrono::milliseconds kPollInterval{50};

// The connection pool of one transport: a share handle whose connection
// cache, DNS cache and TLS sessions every transfer uses, guarded per kind.
class Share {
 public:
  Share() {
    handle_ = curl_share_init();
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(handle_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* handle() const { return handle_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    size_t i = static_cast<size_t>(data);
    return i < kLocks ? i : 0;
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* handle_;
  std::array<profiling::Mutex, kLocks> locks_;
};

// Why the transport stopped a transfer itself.
enum class Abort { kNone, kContext, kDialTimeout, kTlsTimeout, kHeaderTimeout, kBodyTooLarge };

// The state of one transfer, seen by the libcurl callbacks and the loop
// that drives it.
struct Transfer {
  const Request* req = nullptr;
  // The request's context, or a child of it with the transport's limit when
  // the request has no deadline.
  core::Context ctx = core::Context::Background();
  CURL* easy = nullptr;
  const TransportOptions* options = nullptr;
  Response resp;
  bool got_status = false;
  size_t body_offset = 0;  // for chunked uploads
  Abort abort = Abort::kNone;

  // The connection being opened, if the transfer opens one.
  int socket = -1;
  bool connecting = false;
  bool connected = false;
  bool tls_pending = false;  // a TLS handshake follows the TCP connect
  Clock::time_point dial_start;
  Clock::time_point connected_at;
  std::string dial_addr;  // ip:port, for errors
  DialRelay* relay = nullptr;  // with a dialer
  std::optional<core::Error> dial_error;

  // The request went out on a ready connection and waits for its answer.
  bool sent = false;
  Clock::time_point sent_at;

  // Interim (1xx) answers, for the request's client trace.
  std::vector<tracing::ClientTrace::Interim> interim;
};

// libcurl's receive buffer (its default is 16 KiB).
constexpr long kReceiveBufferBytes = 256L << 10;

// Bodies count after decompression; past the limit the transfer stops here
// (a short count fails it), before another byte is read.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t count = size * n;
  const auto limit = static_cast<uint64_t>(t->options->max_body_bytes);
  if (t->resp.body.empty() && !t->resp.header.Has("Content-Encoding")) {
    // A declared length over the limit fails before anything is kept.
    const std::string declared = t->resp.header.Get("Content-Length");
    uint64_t length = 0;
    auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    const bool known = !declared.empty() && ec == std::errc() && end == declared.data() + declared.size();
    if (known && length > limit) {
      t->abort = Abort::kBodyTooLarge;
      return 0;
    }
    if (known) {
      // The whole body in one allocation, not copied while it grows, with
      // spare bytes after it that let a JSON reader needing padding read it
      // in place. A declared length is only trusted up to kMaxReserve.
      constexpr uint64_t kMaxReserve = 64u << 20;
      constexpr size_t kSpare = 64;
      const size_t reserve = static_cast<size_t>(std::min(length, kMaxReserve)) + kSpare;
      t->resp.body.reserve(reserve);
      core::AdviseHugePages(t->resp.body.data(), reserve);
    }
  }
  if (count > limit - t->resp.body.size()) {
    t->abort = Abort::kBodyTooLarge;
    return 0;
  }
  t->resp.body.append(data, count);
  return count;
}

// A header line without the blanks around a name or value (SP, HTAB) and
// without its line end (CR, LF). Narrower than core::TrimAsciiSpace: other
// control bytes at the edges of a value stay in it.
std::string_view TrimHeaderLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  line = TrimHeaderLine(line);
  if (line.empty()) return size * n;
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after a redirect or an interim answer) starts afresh.
    if (t->got_status && t->resp.status_code >= 100 && t->resp.status_code < 200) {
      t->interim.push_back({t->resp.status_code, tracing::InterimHeaderText(t->resp.header)});
    }
    t->resp.header = core::HttpHeader();
    t->got_status = true;
    size_t sp = line.find(' ');
    t->resp.proto = std::string(line.substr(0, sp));
    std::string_view status = sp == std::string_view::npos ? std::string_view{}
                                                          : TrimHeaderLine(line.substr(sp + 1));
    t->resp.status = std::string(status);
    int code = 0;
    for (size_t i = 0; i < status.size() && i < 3 && status[i] >= '0' && status[i] <= '9'; ++i) {
      code = code * 10 + (status[i] - '0');
    }
    t->resp.status_code = code;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  t->resp.header.Add(TrimHeaderLine(line.substr(0, colon)),
                     std::string(TrimHeaderLine(line.substr(colon + 1))));
  return size * n;
}

size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string& body = *t->req->body;
  size_t left = body.size() - t->body_offset;
  size_t count = std::min(left, size * n);
  std::memcpy(buffer, body.data() + t->body_offset, count);
  t->body_offset += count;
  return count;
}

std::string SockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

std::string HostPort(const Url& url);

// The URL libcurl is working on now (it changes with redirects).
std::optional<Url> CurrentUrl(const Transfer& t) {
  char* effective = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK ||
      effective == nullptr) {
    return std::nullopt;
  }
  auto url = ParseUrl(effective);
  if (!url) return std::nullopt;
  return *url;
}

// A new connection: a socket of our own, so that the loop can see when the
// TCP connect is done. With a dialer, the dialer opens the connection to the
// target and libcurl's socket goes to the relay, which joins the two.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const Url current = CurrentUrl(*t).value_or(t->req->url);
  t->dial_start = Clock::now();
  t->connecting = true;
  t->connected = false;
  t->sent = false;
  t->tls_pending = current.scheme == "https";
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  t->socket = fd;
  if (fd < 0) return CURL_SOCKET_BAD;
  if (!t->options->dialer) {
    t->dial_addr = SockaddrText(&address->addr);
    return fd;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(local);
  if (address->family != AF_INET ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    ::close(fd);
    t->dial_error = core::Error("dial: no local relay socket").WithKinds(ErrorKind::kNetwork);
    return CURL_SOCKET_BAD;
  }
  auto dialed = t->options->dialer(t->ctx, "tcp", HostPort(current));
  if (!dialed) {
    ::close(fd);
    t->dial_error = dialed.error();
    return CURL_SOCKET_BAD;
  }
  t->relay->Expect(ntohs(local.sin_port), *dialed);
  // The dialer kept its own limits; the transport's dial limit now covers
  // only the connection to the relay.
  t->dial_start = Clock::now();
  return fd;
}

// Called once the connection is ready (TLS included) and the request is
// about to go out; for a reused connection this is the first callback.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connecting = false;
  t->tls_pending = false;
  t->got_status = false;
  t->sent = true;
  t->sent_at = Clock::now();
  return CURL_PREREQFUNC_OK;
}

bool SocketConnected(int fd) {
  if (fd < 0) return false;
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

// The index of the SSL_CTX slot that holds the server name of a transport.
int ServerNameIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Puts the configured server name into the ClientHello; libcurl sets the
// URL's host before the handshake starts, this runs as it starts.
void OnTlsInfo(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  const auto* name = static_cast<const std::string*>(SSL_CTX_get_ex_data(ctx, ServerNameIndex()));
  if (name != nullptr) SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), name->c_str());
}

// Verification of the certificate against the configured server name (the
// chain check of OpenSSL then includes the name) and SNI with that name.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto* opts = static_cast<const TransportOptions*>(user);
  SSL_CTX_set_ex_data(ctx, ServerNameIndex(), const_cast<std::string*>(&opts->server_name));
  SSL_CTX_set_info_callback(ctx, &OnTlsInfo);
  if (!opts->insecure_skip_verify) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, opts->server_name.data(), opts->server_name.size()) != 1) {
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  return CURLE_OK;
}

core::Status CheckHeaders(const core::HttpHeader& header) {
  for (const auto& [name, values] : header) {
    if (name.empty()) return core::Fail("invalid header field name \"\"");
    if (!core::IsHeaderToken(name)) {
      return core::Fail(core::Errorf("invalid header field name %q", name));
    }
    for (const std::string& v : values) {
      for (unsigned char c : v) {
        if (c == '\r' || c == '\n' || c == 0) {
          return core::Fail(core::Errorf("invalid header field value for %q", name));
        }
      }
    }
  }
  return {};
}

// Lower-cases the first letter of a sentence, but not of an acronym ("SSL").
std::string LowerFirst(std::string s) {
  const bool acronym = s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z';
  if (!s.empty() && !acronym && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string HostPort(const Url& url) {
  std::string host = url.Hostname();
  std::string port = url.Port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

long TlsVersionFlag(uint16_t v, bool max) {
  long min_flag = CURL_SSLVERSION_DEFAULT, max_flag = CURL_SSLVERSION_MAX_DEFAULT;
  switch (v) {
    case 0x0301: min_flag = CURL_SSLVERSION_TLSv1_0; max_flag = CURL_SSLVERSION_MAX_TLSv1_0; break;
    case 0x0302: min_flag = CURL_SSLVERSION_TLSv1_1; max_flag = CURL_SSLVERSION_MAX_TLSv1_1; break;
    case 0x0303: min_flag = CURL_SSLVERSION_TLSv1_2; max_flag = CURL_SSLVERSION_MAX_TLSv1_2; break;
    case 0x0304: min_flag = CURL_SSLVERSION_TLSv1_3; max_flag = CURL_SSLVERSION_MAX_TLSv1_3; break;
    default: break;
  }
  return max ? max_flag : min_flag;
}

long Millis(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Whole seconds, rounded up, at least one.
long CeilSeconds(core::Duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<long>(std::max<int64_t>(1, s));
}

// libcurl takes zero as "its own default" for some limits; this stands for
// "no limit" there.
constexpr long kNoLimitSeconds = 10L * 365 * 24 * 3600;

// An easy handle with the multi handle that drives it; reused together.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

// Requests in flight per host, for the per-host connection limits.
class HostLoad {
 public:
  // Waits until the host has fewer than `max` requests in flight (`max` 0:
  // no limit), then counts this one. Returns the count including it, or the
  // context's error when it ends first.
  core::Result<int64_t> Enter(const std::string& key, int64_t max, const core::Context& ctx) {
    std::unique_lock<profiling::Mutex> lock(mu_);
    while (max > 0 && in_flight_[key] >= max) {
      if (auto err = ctx.Err()) return core::Fail(*err);
      cv_.wait_for(lock, kPollInterval);
    }
    return ++in_flight_[key];
  }
  void Leave(const std::string& key) {
    {
      std::lock_guard<profiling::Mutex> lock(mu_);
      auto it = in_flight_.find(key);
      if (it != in_flight_.end() && --it->second <= 0) in_flight_.erase(it);
    }
    cv_.notify_all();
  }

 private:
  profiling::Mutex mu_;
  profiling::CondVar cv_;
  std::unordered_map<std::string, int64_t> in_flight_;
};

class CurlTransport final : public RoundTripper {
 public:
  explicit CurlTransport(TransportOptions options) : options_(std::move(options)) {
    CurlGlobalInit();
    if (!options_.proxy) options_.proxy = ProxyConfig::FromEnvironment();
    if (options_.max_body_bytes <= 0) {
      options_.max_body_bytes = ProcessRequestLimits().max_body_bytes;
    }
    if (options_.request_timeout.count() <= 0) {
      options_.request_timeout = ProcessRequestLimits().request_timeout;
    }
    share_ = std::make_unique<Share>();
    if (options_.dialer) relay_ = std::make_unique<DialRelay>();
  }

  ~CurlTransport() override {
    for (Handle& h : idle_) Destroy(h);
    // Pooled connections close here, while the settings their TLS callbacks
    // read are still alive.
    share_.reset();
    relay_.reset();
  }

  core::Result<Response> RoundTrip(const Request& req) override {
    if (req.context.Deadline()) return Exchange(req, req.context);
    auto result = Exchange(req, req.context.WithTimeout(options_.request_timeout));
    if (!result && core::Is(result.error(), core::ErrDeadlineExceeded()) && !req.context.Done()) {
      return core::Fail(core::Error("net/http: request not done within " +
                                    core::DurationText(options_.request_timeout) +
                                    ", the limit for requests without a deadline")
                            .WithKinds(ErrorKind::kTimeout));
    }
    return result;
  }

 private:
  // One exchange under `ctx`, the request's context or a child with a deadline.
  core::Result<Response> Exchange(const Request& req, const core::Context& ctx) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    const Url& url = req.url;
    if (url.scheme != "http" && url.scheme != "https") {
      return core::Fail(core::Errorf("unsupported protocol scheme %q", url.scheme)
                            .WithKinds(ErrorKind::kUrlRequest));
    }
    if (url.host.empty()) {
      return core::Fail(
          core::Error("no host in request URL").WithKinds(ErrorKind::kUrlRequest));
    }
    if (auto st = CheckHeaders(req.header); !st) return core::Fail(st.error());
    std::optional<std::string> proxy;
    if (!options_.dialer) {
      auto chosen = options_.proxy->ProxyFor(url);
      if (!chosen) return core::Fail(chosen.error());
      proxy = std::move(*chosen);
    }

    const std::string host_key = url.scheme + "://" + HostPort(url);
    auto load = hosts_.Enter(host_key, options_.max_conns_per_host, ctx);
    if (!load) return core::Fail(load.error());
    const int64_t idle_per_host =
        options_.max_idle_conns_per_host > 0 ? options_.max_idle_conns_per_host : 2;

    Handle h = Acquire();
    if (h.easy == nullptr || h.multi == nullptr) {
      Destroy(h);
      const std::string& why = libcurl::LoadError();
      return core::Fail(core::Error("cannot create an HTTP handle" + (why.empty() ? "" : ": " + why))
                            .WithKinds(ErrorKind::kNetwork));
    }
    Transfer t;
    t.req = &req;
    t.ctx = ctx;
    t.easy = h.easy;
    t.options = &options_;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    curl_slist* connect_to = nullptr;
    const std::string url_text = url.String();
    CURL* e = h.easy;

    curl_easy_setopt(e, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, share_->handle());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // The path goes out as built: no dot-segment squashing.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    // Large answers arrive in few reads and few calls of OnBody.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    if (relay_) {
      // libcurl connects to the relay (no name lookup on our side); the
      // dialer gets the name and opens the real connection.
      t.relay = relay_.get();
      connect_to = curl_slist_append(
          connect_to, ("::127.0.0.1:" + std::to_string(relay_->port())).c_str());
      curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
    }

    const bool auto_gzip = !req.header.Has("Accept-Encoding");
    if (auto_gzip) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    SetTimeouts(e);
    if (*load > idle_per_host) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    if (auto deadline = ctx.Deadline()) {
      auto left = *deadline - Clock::now();
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, Millis(left)));
    }
    SetTls(e);

    // Method and body.
    const std::string& method = req.method.empty() ? kGet : req.method;
    bool has_form_body = false;
    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.body && req.body_length_unknown) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
      has_form_body = true;
    } else if (req.body || method == "POST" || method == "PUT" || method == "PATCH") {
      const std::string& body = req.body ? *req.body : kEmpty;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      has_form_body = true;
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    if (method != "GET" && method != "HEAD" && method != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET" && has_form_body) {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
    }

    // Headers: the request's own, minus those the transport writes itself;
    // libcurl's defaults that a plain client does not send are suppressed.
    for (const auto& [name, values] : req.header) {
      if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding") continue;
      for (const std::string& v : values) {
        std::string line = v.empty() ? name + ";" : name + ": " + v;
        headers = curl_slist_append(headers, line.c_str());
      }
    }
    if (!req.host.empty()) headers = curl_slist_append(headers, ("Host: " + req.host).c_str());
    if (!req.header.Has("Accept")) headers = curl_slist_append(headers, "Accept:");
    // Only a request that asks for "100-continue" itself waits for it.
    if (req.header.Has("Expect")) {
      curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS,
                       std::max<long>(0, Millis(options_.expect_continue_timeout)));
    } else {
      headers = curl_slist_append(headers, "Expect:");
    }
    if (has_form_body && !req.header.Has("Content-Type")) {
      headers = curl_slist_append(headers, "Content-Type:");
    }
    if (!req.header.Has("User-Agent") && !options_.user_agent.empty()) {
      curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

    const auto started = std::chrono::system_clock::now();
    CURLcode rc = Perform(h, t);
    core::Result<Response> result =
        rc == CURLE_OK ? Finish(std::move(t.resp), auto_gzip)
                       : core::Result<Response>(
                             core::Fail(Classify(e, rc, errbuf, t, url, proxy.has_value())));
    if (const auto* observe = tracing::ClientTraceObserverFromContext(req.context)) {
      tracing::ClientTrace trace = tracing::ClientTraceFromCurl(
          e, started, HostPort(url), rc, result ? std::string() : result.error().Text(), t.dial_addr);
      trace.interim = std::move(t.interim);
      trace.waited_for_continue = req.body && options_.expect_continue_timeout.count() > 0 &&
                                  core::EqualFoldAscii(req.header.Get("Expect"), "100-continue");
      (*observe)(trace);
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, nullptr);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    Release(h);
    hosts_.Leave(host_key);
    return result;
  }

  static inline const std::string kGet = "GET";
  static inline const std::string kEmpty;

  void SetTimeouts(CURL* e) const {
    // Our loop enforces the dial and handshake limits phase by phase; libcurl's
    // own connect limit (DNS, TCP and TLS together) only needs to stay out of
    // the way: it never fires before either of ours.
    const auto dial = options_.dial_timeout, tls = options_.tls_handshake_timeout;
    if (dial.count() > 0 && tls.count() > 0) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(dial + tls));
    } else {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kNoLimitSeconds);
    }
    if (options_.keep_alive.count() >= 0) {
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      if (options_.keep_alive.count() > 0) {
        const long secs = CeilSeconds(options_.keep_alive);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
      }
    }
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     options_.idle_conn_timeout.count() > 0 ? CeilSeconds(options_.idle_conn_timeout)
                                                            : kNoLimitSeconds);
  }

  void SetTls(CURL* e) const {
    if (options_.custom_roots) {
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      curl_blob blob{const_cast<char*>(options_.ca_pem.data()), options_.ca_pem.size(),
                     CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    } else if (!options_.ca_pem.empty()) {
      curl_blob blob{const_cast<char*>(options_.ca_pem.data()), options_.ca_pem.size(),
                     CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!options_.client_cert_pem.empty() && !options_.client_key_pem.empty()) {
      curl_blob cert{const_cast<char*>(options_.client_cert_pem.data()),
                     options_.client_cert_pem.size(), CURL_BLOB_COPY};
      curl_blob key{const_cast<char*>(options_.client_key_pem.data()),
                    options_.client_key_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
      curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    }
    if (options_.insecure_skip_verify) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!options_.server_name.empty()) {
      // OpenSSL checks the certificate against the configured name instead.
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &options_);
    }
    if (options_.min_tls_version != 0 || options_.max_tls_version != 0) {
      curl_easy_setopt(e, CURLOPT_SSLVERSION,
                       TlsVersionFlag(options_.min_tls_version, false) |
                           TlsVersionFlag(options_.max_tls_version, true));
    }
  }

  // The limit of the phase the transfer is in that has run out, if any.
  Abort CheckLimits(Transfer& t, Clock::time_point now) const {
    if (t.ctx.Done()) return Abort::kContext;
    if (t.connecting && !t.connected) {
      if (SocketConnected(t.socket)) {
        t.connected = true;
        t.connected_at = now;
      } else if (options_.dial_timeout.count() > 0 &&
                 now - t.dial_start >= options_.dial_timeout) {
        return Abort::kDialTimeout;
      }
    }
    if (t.connecting && t.connected && t.tls_pending &&
        options_.tls_handshake_timeout.count() > 0 &&
        now - t.connected_at >= options_.tls_handshake_timeout) {
      return Abort::kTlsTimeout;
    }
    if (t.sent && !t.got_status && options_.response_header_timeout.count() > 0 &&
        now - t.sent_at >= options_.response_header_timeout) {
      return Abort::kHeaderTimeout;
    }
    return Abort::kNone;
  }

  // How long the loop may sleep before a limit of the current phase runs out.
  long WaitMillis(const Transfer& t, Clock::time_point now) const {
    Clock::duration wait = kPollInterval;
    auto until = [&](Clock::time_point start, core::Duration limit) {
      if (limit.count() > 0) wait = std::min<Clock::duration>(wait, start + limit - now);
    };
    if (t.connecting && !t.connected) until(t.dial_start, options_.dial_timeout);
    if (t.connecting && t.connected && t.tls_pending) {
      until(t.connected_at, options_.tls_handshake_timeout);
    }
    if (t.sent && !t.got_status) until(t.sent_at, options_.response_header_timeout);
    return std::clamp<long>(Millis(wait) + 1, 1, kPollInterval.count());
  }

  // Drives one transfer to its end, or until the context or a time limit
  // stops it (CURLE_ABORTED_BY_CALLBACK with t.abort saying why).
  CURLcode Perform(Handle& h, Transfer& t) const {
    curl_multi_add_handle(h.multi, h.easy);
    CURLcode rc = CURLE_OK;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
        rc = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (running == 0) {
        rc = CURLE_GOT_NOTHING;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        }
        break;
      }
      const auto now = Clock::now();
      if (Abort a = CheckLimits(t, now); a != Abort::kNone) {
        t.abort = a;
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(WaitMillis(t, now)), nullptr);
    }
    curl_multi_remove_handle(h.multi, h.easy);
    return rc;
  }

  static core::Result<Response> Finish(Response resp, bool auto_gzip) {
    if (auto_gzip && resp.header.Get("Content-Encoding") == "gzip") {
      resp.header.Del("Content-Encoding");
      resp.header.Del("Content-Length");
      resp.uncompressed = true;
    }
    resp.content_length = -1;
    const std::string cl = resp.header.Get("Content-Length");
    if (!cl.empty() && cl.size() <= 18) {
      int64_t n = 0;
      bool digits = true;
      for (char c : cl) {
        if (c < '0' || c > '9') digits = false;
        else n = n * 10 + (c - '0');
      }
      if (digits) resp.content_length = n;
    }
    return resp;
  }

  static core::Error DialTimeoutError(const std::string& proxy_prefix, const std::string& addr) {
    return core::Error(proxy_prefix + "dial tcp " + addr + ": i/o timeout")
        .WithKinds(ErrorKind::kTimeout | ErrorKind::kNetwork);
  }
  static core::Error TlsTimeoutError() {
    return core::Error("TLS handshake timeout")
        .WithKinds(ErrorKind::kTimeout | ErrorKind::kNetwork);
  }

  // The error of a failed transfer, with the kinds that the status and
  // error-source rules read. Failures of a network operation keep the
  // conventional operation texts ("dial tcp <addr>: connect: connection
  // refused", "dial tcp <addr>: i/o timeout", "read tcp <addr>: ...", "EOF",
  // "lookup <host>: no such host"): users and operators know them, and the
  // proxy dial metrics classify a dialer's errors by the words "connection
  // refused", "i/o timeout" and "EOF" in them.
  static core::Error Classify(CURL* h, CURLcode rc, const char* errbuf, const Transfer& t,
                              const Url& url, bool via_proxy) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    const char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
    std::string addr = HostPort(url);
    if (!t.dial_addr.empty() && !via_proxy) {
      addr = t.dial_addr;
    } else if (ip != nullptr && *ip != '\0' && port > 0 && !via_proxy) {
      std::string host = ip;
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      addr = host + ":" + std::to_string(port);
    }
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    const std::string proxy_prefix = via_proxy ? "proxyconnect tcp: " : "";

    if (t.dial_error) return *t.dial_error;
    if (t.abort == Abort::kBodyTooLarge) {
      return core::Errorf("response body too large (limit %d bytes)", t.options->max_body_bytes)
          .WithKinds(ErrorKind::kNetwork);
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      switch (t.abort) {
        case Abort::kHeaderTimeout:
          return core::Error("timeout awaiting response headers")
              .WithKinds(ErrorKind::kTimeout);
        case Abort::kDialTimeout:
          return DialTimeoutError(proxy_prefix, addr);
        case Abort::kTlsTimeout:
          return TlsTimeoutError();
        case Abort::kContext:
        case Abort::kNone:
        case Abort::kBodyTooLarge:
          break;
      }
      if (auto err = t.ctx.Err()) return *err;
      return core::ErrCanceled();
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      if (auto err = t.ctx.Err()) return *err;
      // The transfer limit comes from the context's deadline; libcurl's clock
      // may fire a moment before the context counts as done.
      if (auto deadline = t.ctx.Deadline();
          deadline && Clock::now() + std::chrono::milliseconds(50) >= *deadline) {
        return core::ErrDeadlineExceeded();
      }
      if (t.connecting && !t.connected) return DialTimeoutError(proxy_prefix, addr);
      if (t.connecting && t.tls_pending) return TlsTimeoutError();
      return core::Error("request timed out: " + detail).WithKinds(ErrorKind::kTimeout);
    }
    switch (rc) {
      case CURLE_COULDNT_CONNECT: {
        if (os_errno == ECONNREFUSED) {
          return core::Error(proxy_prefix + "dial tcp " + addr + ": connect: connection refused")
              .WithKinds(ErrorKind::kNetwork | ErrorKind::kConnectionRefused);
        }
        std::string reason = os_errno != 0 ? LowerFirst(std::strerror(static_cast<int>(os_errno)))
                                           : detail;
        return core::Error(proxy_prefix + "dial tcp " + addr + ": connect: " + reason)
            .WithKinds(ErrorKind::kNetwork);
      }
      case CURLE_COULDNT_RESOLVE_HOST:
        return core::Error("dial tcp: lookup " + url.Hostname() + ": no such host")
            .WithKinds(ErrorKind::kNetwork);
      case CURLE_COULDNT_RESOLVE_PROXY:
        return core::Error("proxyconnect tcp: dial tcp: lookup proxy: no such host")
            .WithKinds(ErrorKind::kNetwork);
      case CURLE_TOO_MANY_REDIRECTS:
        return core::Error("stopped after 10 redirects");
      case CURLE_GOT_NOTHING:
        return core::Error("EOF").WithKinds(ErrorKind::kNetwork);
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_CLIENTCERT:
        return core::Error("TLS connection failed: " + LowerFirst(detail)).WithKinds(ErrorKind::kNetwork);
      case CURLE_SEND_ERROR:
        return core::Error("write tcp " + addr + ": " + LowerFirst(detail))
            .WithKinds(ErrorKind::kNetwork);
      case CURLE_RECV_ERROR:
      case CURLE_PARTIAL_FILE:
        return core::Error("read tcp " + addr + ": " + LowerFirst(detail))
            .WithKinds(ErrorKind::kNetwork);
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_UNSUPPORTED_PROTOCOL:
        return core::Error("malformed HTTP response: " + LowerFirst(detail))
            .WithKinds(ErrorKind::kNetwork);
      case CURLE_BAD_CONTENT_ENCODING:
        return core::Error("invalid content encoding of the response").WithKinds(ErrorKind::kNetwork);
      default:
        return core::Error(LowerFirst(detail)).WithKinds(ErrorKind::kNetwork);
    }
  }

  Handle Acquire() {
    {
      std::lock_guard<profiling::Mutex> lock(mu_);
      if (!idle_.empty()) {
        Handle h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h.easy);
        return h;
      }
    }
    Handle h{curl_easy_init(), curl_multi_init()};
    // The pool of all hosts is the shared connection cache; zero: no limit.
    curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(std::max<int64_t>(0, options_.max_idle_conns)));
    return h;
  }

  void Release(Handle h) {
    {
      std::lock_guard<profiling::Mutex> lock(mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    Destroy(h);
  }

  static void Destroy(Handle& h) {
    curl_easy_cleanup(h.easy);
    curl_multi_cleanup(h.multi);
  }

  static constexpr size_t kMaxIdleHandles = 32;
  TransportOptions options_;
  HostLoad hosts_;
  std::unique_ptr<Share> share_;
  std::unique_ptr<DialRelay> relay_;
  profiling::Mutex mu_;
  std::vector<Handle> idle_;
};

}  // namespace

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::shared_ptr<RoundTripper> NewCurlTransport(TransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace backend::httpclient
