#include "backend/httpclient/curl_transport.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/http_header.h"
#include "core/format.h"

namespace backend::httpclient {
namespace {

using core::ErrorKind;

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
  std::array<std::mutex, kLocks> locks_;
};

enum class Abort { kNone, kContext, kHeaderTimeout };

// The state of one transfer, seen by the libcurl callbacks.
struct Transfer {
  const Request* req = nullptr;
  Response resp;
  bool got_status = false;
  size_t body_offset = 0;  // for chunked uploads
  Abort abort = Abort::kNone;
  core::Context::Clock::time_point start;
  core::Duration header_timeout{0};
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->resp.body.append(data, size * n);
  return size * n;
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

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->context.Done()) {
    t->abort = Abort::kContext;
    return 1;
  }
  if (t->header_timeout.count() > 0 && !t->got_status &&
      core::Context::Clock::now() - t->start > t->header_timeout) {
    t->abort = Abort::kHeaderTimeout;
    return 1;
  }
  return 0;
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

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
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

class CurlTransport final : public RoundTripper {
 public:
  explicit CurlTransport(TransportOptions options) : options_(std::move(options)) {
    CurlGlobalInit();
    if (!options_.proxy) options_.proxy = ProxyConfig::FromEnvironment();
    share_ = std::make_unique<Share>();
  }

  ~CurlTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  core::Result<Response> RoundTrip(const Request& req) override {
    if (auto err = req.context.Err()) return core::Fail(*err);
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
    auto proxy = options_.proxy->ProxyFor(url);
    if (!proxy) return core::Fail(proxy.error());

    CURL* h = Acquire();
    Transfer t;
    t.req = &req;
    t.start = core::Context::Clock::now();
    t.header_timeout = options_.response_header_timeout;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    const std::string url_text = url.String();

    curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, share_->handle());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // The path goes out as built: no dot-segment squashing.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy->has_value() ? (*proxy)->c_str() : "");

    const bool auto_gzip = !req.header.Has("Accept-Encoding");
    if (auto_gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (options_.dial_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(options_.dial_timeout));
    }
    if (options_.keep_alive.count() >= 0) {
      curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
      if (options_.keep_alive.count() > 0) {
        long secs = std::max<long>(1, static_cast<long>(options_.keep_alive.count() / 1'000'000'000));
        curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, secs);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, secs);
      }
    }
    if (options_.idle_conn_timeout.count() > 0) {
      long secs = std::max<long>(1, static_cast<long>(options_.idle_conn_timeout.count() / 1'000'000'000));
      curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, secs);
    }
    if (options_.max_idle_conns > 0) {
      curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(options_.max_idle_conns));
    }
    if (auto deadline = req.context.Deadline()) {
      auto left = *deadline - core::Context::Clock::now();
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, Millis(left)));
    }
    SetTls(h);

    // Method and body.
    const std::string& method = req.method.empty() ? kGet : req.method;
    bool has_form_body = false;
    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.body && req.body_length_unknown) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
      has_form_body = true;
    } else if (req.body || method == "POST" || method == "PUT" || method == "PATCH") {
      const std::string& body = req.body ? *req.body : kEmpty;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      has_form_body = true;
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (method != "GET" && method != "HEAD" && method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET" && has_form_body) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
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
    headers = curl_slist_append(headers, "Expect:");
    if (has_form_body && !req.header.Has("Content-Type")) {
      headers = curl_slist_append(headers, "Content-Type:");
    }
    if (!req.header.Has("User-Agent") && !options_.user_agent.empty()) {
      curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(h);
    core::Result<Response> result =
        rc == CURLE_OK ? Finish(std::move(t.resp), auto_gzip)
                       : core::Result<Response>(core::Fail(
                             Classify(h, rc, errbuf, t, url, proxy->has_value())));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    Release(h);
    return result;
  }

 private:
  static inline const std::string kGet = "GET";
  static inline const std::string kEmpty;

  static long Millis(core::Context::Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }

  void SetTls(CURL* h) const {
    if (!options_.ca_pem.empty()) {
      curl_blob blob{const_cast<char*>(options_.ca_pem.data()), options_.ca_pem.size(),
                     CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!options_.client_cert_pem.empty() && !options_.client_key_pem.empty()) {
      curl_blob cert{const_cast<char*>(options_.client_cert_pem.data()),
                     options_.client_cert_pem.size(), CURL_BLOB_COPY};
      curl_blob key{const_cast<char*>(options_.client_key_pem.data()),
                    options_.client_key_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    }
    if (options_.insecure_skip_verify) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (options_.min_tls_version != 0 || options_.max_tls_version != 0) {
      curl_easy_setopt(h, CURLOPT_SSLVERSION,
                       TlsVersionFlag(options_.min_tls_version, false) |
                           TlsVersionFlag(options_.max_tls_version, true));
    }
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
    if (ip != nullptr && *ip != '\0' && port > 0 && !via_proxy) {
      std::string host = ip;
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      addr = host + ":" + std::to_string(port);
    }
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    const std::string proxy_prefix = via_proxy ? "proxyconnect tcp: " : "";

    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      if (t.abort == Abort::kHeaderTimeout) {
        return core::Error("timeout awaiting response headers")
            .WithKinds(ErrorKind::kTimeout);
      }
      if (auto err = t.req->context.Err()) return *err;
      return core::ErrCanceled();
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      if (auto err = t.req->context.Err()) return *err;
      // The transfer limit comes from the context's deadline; libcurl's clock
      // may fire a moment before the context counts as done.
      if (auto deadline = t.req->context.Deadline();
          deadline && core::Context::Clock::now() + std::chrono::milliseconds(50) >= *deadline) {
        return core::ErrDeadlineExceeded();
      }
      double connect_time = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME, &connect_time);
      if (connect_time <= 0) {
        return core::Error(proxy_prefix + "dial tcp " + addr + ": i/o timeout")
            .WithKinds(ErrorKind::kTimeout | ErrorKind::kNetwork);
      }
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

  CURL* Acquire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void Release(CURL* h) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  static constexpr size_t kMaxIdleHandles = 32;
  TransportOptions options_;
  std::unique_ptr<Share> share_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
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
