/*
 * Serves HTTP/1.x on one listening socket, one request per connection. Listen binds the port and
 * builds the server; Serve accepts connections and gives each admitted one a detached thread,
 * where Handle parses the request, runs the handler and writes the response. mu_ guards the
 * serving flag and the count of open connections, and Stop waits for both to clear before the
 * destructor closes the socket. Serve blocks until then, so Stop has to come from another thread.
 */
#include "backend/profiling/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "backend/profiling/heap.h"
#include "core/strings.h"

namespace backend::profiling {
namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;
constexpr int kReadTimeoutSeconds = 10;
constexpr int kWriteTimeoutSeconds = 60;

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }


// Percent-decoding; `plus_is_space` for form values. False on a bad escape.
bool Unescape(std::string_view in, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%41" passes with i = 0 and size 3, giving 4 * 16 +
      // 1 = 65, an 'A', while "%4" fails.
      if (i + 2 >= in.size()) return false;
      const int hi = core::HexDigitValue(in[i + 1]), lo = core::HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE. send
    // may take part of the data, so the loop continues with the remainder; an error or timeout
    // drops it silently.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteResponse(int fd, const HttpResponse& r, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " ";
  out += StatusText(r.status);
  out += "\r\n";
  for (const auto& [k, v] : r.headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  // The length is that of the body even for HEAD, where the body itself is left out.
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!head_only) out += r.body;
  WriteAll(fd, out);
}

bool ClientGone(int fd) {
  // The zero timeout keeps this from blocking. POLLRDHUP also fires when the client has closed
  // just its sending side, so such a client counts as gone.
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void SetTimeout(int fd, int option, int seconds) {
  // Applies to each single recv or send, which then fails; the callers treat that like a closed
  // connection.
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// The head of a request up to its blank line. `rest` gets the bytes after it.
enum class HeadResult { kOk, kClosed, kTooLarge };
HeadResult ReadHead(int fd, std::string& head, std::string& rest) {
  std::string buf;
  size_t searched = 0;
  char chunk[4096];
  for (;;) {
    // The blank line may be split between reads, so the search steps back three bytes: if the
    // first 100 bytes end in "\r\n\r", it resumes at 97 and finds the terminator once the last
    // byte arrives.
    size_t end = buf.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
    if (end != std::string::npos) {
      if (end > kMaxHead) return HeadResult::kTooLarge;
      head = buf.substr(0, end);
      rest = buf.substr(end + 4);
      return HeadResult::kOk;
    }
    searched = buf.size();
    if (buf.size() > kMaxHead) return HeadResult::kTooLarge;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return HeadResult::kClosed;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The first match wins. A missing header and an empty one both give an empty string.
    if (core::EqualFoldAscii(k, name)) return v;
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    // "a=1&&b" gives (a, 1) and (b, empty). Splitting comes before decoding, so an escaped '&' or
    // '=' stays inside its key or value. A pair with a bad escape is skipped and the others are
    // kept.
    std::string_view pair = text.substr(0, amp);
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), true, key)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string HttpRequest::FormValue(std::string_view key) const {
  // A form body takes precedence over the query string.
  if (method == "POST" &&
      Header("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    for (auto& [k, v] : ParseForm(body)) {
      if (k == key) return v;
    }
  }
  for (auto& [k, v] : ParseForm(raw_query)) {
    if (k == key) return v;
  }
  return {};
}

HttpResponse TextResponse(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(body);
  return r;
}

core::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string_view port_text,
                                                             HttpHandler handler) {
  auto fail = [&](std::string_view reason) {
    return core::Fail(core::Errorf("listen tcp :%s: %s", port_text, reason));
  };
  int port = 0;
  // An empty text leaves port 0, which lets the system choose a free one.
  if (!port_text.empty()) {
    bool digits = port_text.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      // Tested before stoi, which throws on a number too large for int. 65536 has five digits and
      // fails the range test instead.
      if (port_text.size() > 5) return fail("invalid port");
      port = std::stoi(std::string(port_text));
      if (port > 65535) return fail("invalid port");
    } else {
      servent entry, *found = nullptr;
      char buf[1024];
      std::string name(port_text);
      if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
          found == nullptr) {
        return fail("unknown port");
      }
      port = ntohs(static_cast<uint16_t>(found->s_port));
    }
  }

  // Both families on one socket where the system has IPv6, else IPv4 alone.
  int fd = -1;
  int rc = -1;
  for (const bool v6 : {true, false}) {
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // These errors mean that IPv6 is not usable here, so IPv4 is tried. Others, such as a port
      // in use, leave the loop and are reported from rc.
      if (rc != 0 && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)) {
        close(fd);
        fd = -1;
        continue;
      }
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(static_cast<uint16_t>(port));
      rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    break;
  }
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  auto os_fail = [&](const char* op) {
    // errno is read before close can overwrite it. The system's text starts at index 4 + 2 = 6 in
    // "bind: Address already in use", and that letter is lowered.
    std::string reason = std::string(op) + ": " + std::strerror(errno);
    const size_t colon = std::strlen(op) + 2;
    if (reason.size() > colon) reason[colon] = Lower(reason[colon]);
    close(fd);
    return fail(reason);
  };
  if (rc != 0) return os_fail("bind");
  if (listen(fd, 128) != 0) return os_fail("listen");
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Reads the port back, since it may have been chosen by the system.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const int actual = bound.ss_family == AF_INET6
                         ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return std::unique_ptr<HttpServer>(new HttpServer(fd, actual, std::move(handler)));
}

HttpServer::HttpServer(int fd, int port, HttpHandler handler)
    : fd_(fd), port_(port), handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
  // Must come before close: until it returns, Serve may be accepting on fd_ and connection threads
  // use this object.
  Stop();
  close(fd_);
}

void HttpServer::Serve() {
  HeapSamplingExemption exempt;
  {
    std::lock_guard lock(mu_);
    serving_ = true;
  }
  while (!stopping_.load()) {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (stopping_.load()) break;
      if (errno != EINTR && errno != ECONNABORTED) {
        // Out of descriptors or memory: wait a little rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    {
      std::unique_lock lock(mu_);
      if (open_ >= kMaxConnections) {
        // Unlocked before writing, so connections that finish meanwhile are not held up. The
        // one-second timeout limits how long a send to a slow client can block the accept loop.
        lock.unlock();
        SetTimeout(c, SO_SNDTIMEO, 1);
        WriteResponse(c, TextResponse(503, "too many profiling requests at once\n"), false);
        close(c);
        continue;
      }
      // Counted before the thread starts, so Stop cannot see zero while a connection is about to
      // run.
      ++open_;
    }
    std::thread([this, c] {
      Handle(c);
      close(c);
      // Taken after the socket is closed. Notifying under the lock keeps a waiting Stop from
      // returning, and idle_ from being destroyed, before notify_all is done.
      std::lock_guard lock(mu_);
      --open_;
      idle_.notify_all();
    }).detach();
  }
  std::lock_guard lock(mu_);
  serving_ = false;
  idle_.notify_all();
}

void HttpServer::Stop() {
  // Set before shutdown wakes the blocked accept4, so that Serve sees it and leaves its loop. A
  // handler must not call Stop: its own connection is still counted in open_, so the wait would
  // not end.
  stopping_.store(true);
  shutdown(fd_, SHUT_RDWR);
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !serving_ && open_ == 0; });
}

void HttpServer::Handle(int fd) {
  // Exemptions are per thread, so the one in Serve does not cover this thread.
  HeapSamplingExemption exempt;
  SetTimeout(fd, SO_RCVTIMEO, kReadTimeoutSeconds);
  SetTimeout(fd, SO_SNDTIMEO, kWriteTimeoutSeconds);
  std::string head, body;
  // `body` receives the bytes that arrived behind the head, and the loop further down adds the
  // remainder.
  switch (ReadHead(fd, head, body)) {
    case HeadResult::kOk:
      break;
    case HeadResult::kClosed:
      return;
    case HeadResult::kTooLarge:
      WriteResponse(fd, TextResponse(431, "request header too large\n"), false);
      return;
  }
  auto bad = [&](int status, std::string text) { WriteResponse(fd, TextResponse(status, text), false); };

  HttpRequest req;
  std::string_view rest = head;
  size_t eol = rest.find("\r\n");
  std::string_view line = rest.substr(0, eol);
  rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
  size_t sp1 = line.find(' ');
  // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // index 4.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return bad(400, "malformed request line\n");
  req.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!version.starts_with("HTTP/1.")) return bad(505, "only HTTP/1.x is served\n");
  if (req.method.empty() || target.empty() || target[0] != '/') {
    return bad(400, "malformed request line\n");
  }
  size_t q = target.find('?');
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  // The query stays encoded, because ParseForm must split it before decoding. A '+' is literal in
  // a path.
  if (!Unescape(target.substr(0, q), false, req.path)) return bad(400, "malformed path\n");

  while (!rest.empty()) {
    eol = rest.find("\r\n");
    line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad(400, "malformed header line\n");
    req.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(core::TrimBlanks(line.substr(colon + 1))));
  }
  // The body is read by Content-Length alone, so chunked requests are refused.
  if (!req.Header("Transfer-Encoding").empty()) {
    return bad(501, "request bodies must have a Content-Length\n");
  }
  size_t length = 0;
  if (std::string cl = req.Header("Content-Length"); !cl.empty()) {
    // Seven digits at most keep stoul within range, and a sign or a space is rejected.
    if (cl.size() > 7 || cl.find_first_not_of("0123456789") != std::string::npos) {
      return bad(400, "malformed Content-Length\n");
    }
    length = std::stoul(cl);
    if (length > kMaxBody) return bad(413, "request body too large\n");
  }
  char chunk[4096];
  while (body.size() < length) {
    ssize_t n = recv(fd, chunk, std::min(sizeof chunk, length - body.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    body.append(chunk, static_cast<size_t>(n));
  }
  // More than `length` bytes may have come with the head. The surplus is dropped, as the
  // connection closes after one response.
  body.resize(length);
  req.body = std::move(body);
  // Usable during the handler call alone, since fd is closed once Handle returns. A long handler
  // can poll it to finish early, which also shortens the wait in Stop.
  req.gone = [this, fd] { return stopping_.load() || ClientGone(fd); };

  HttpResponse resp;
  try {
    // An exception that left the thread's function would terminate the process, so it becomes a
    // 500 response.
    resp = handler_(req);
  } catch (const std::exception& e) {
    resp = TextResponse(500, std::string("internal error: ") + e.what() + "\n");
  }
  WriteResponse(fd, resp, req.method == "HEAD");
}

}  // namespace backend::profiling
