// Outgoing HTTP: the request and response records, the round-tripper
// interface every transport and middleware implements, and `Client`, which
// sends requests through a round tripper with an optional overall time limit.
//
// A round tripper sends one request and reads its whole response; any status
// code is a response, only failures to get one are errors. Middlewares are
// round trippers that wrap another one. `DefaultClient()` is the process-wide
// client of services that need no special transport: libcurl underneath,
// pooled connections, HTTP/1.1, gzip, proxies from the environment, no
// overall time limit. Requests follow the cancellation and deadline of the
// context they carry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/httpclient/url.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http_header.h"
#include "core/time.h"

namespace backend::httpclient {

struct Request {
  std::string method = "GET";
  Url url;
  core::HttpHeader header;
  // The body; absent for requests without one.
  std::optional<std::string> body;
  // Send the body without a declared length (chunked) instead of with a
  // Content-Length header.
  bool body_length_unknown = false;
  // When not empty, sent as the Host header instead of the URL's host.
  std::string host;
  // Cancellation and deadline of the exchange; values for middlewares.
  core::Context context = core::Context::Background();
};

// A request for `method` ("" means GET) and `url`. Fails with the URL parser's
// error or `invalid method "<method>"`.
core::Result<Request> NewRequest(const core::Context& ctx, std::string_view method,
                                 std::string_view url,
                                 std::optional<std::string> body = std::nullopt);

struct Response {
  int status_code = 0;
  // The status line's code and reason phrase as sent, e.g. "404 Not Found".
  std::string status;
  std::string proto = "HTTP/1.1";
  core::HttpHeader header;
  std::string body;
  // The declared length of the body; -1 when unknown (also after the
  // transport decompressed it).
  int64_t content_length = -1;
  // True when the transport removed a gzip encoding of its own request.
  bool uncompressed = false;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends `req` and reads the whole response. Does not change `req` (a
  // middleware that needs another request sends a changed copy). Safe for
  // concurrent use.
  virtual core::Result<Response> RoundTrip(const Request& req) = 0;
};

// A plain function used as a round tripper.
class RoundTripperFunc final : public RoundTripper {
 public:
  using Func = std::function<core::Result<Response>(const Request&)>;
  explicit RoundTripperFunc(Func f) : f_(std::move(f)) {}
  core::Result<Response> RoundTrip(const Request& req) override { return f_(req); }

 private:
  Func f_;
};

// An HTTP client: a transport and an overall time limit per exchange.
// Immutable and safe for concurrent use; shared with std::shared_ptr.
class Client {
 public:
  // `timeout` zero or negative: no limit of the client's own.
  explicit Client(std::shared_ptr<RoundTripper> transport, core::Duration timeout = {});

  // Sends `req` through the transport. Failures are wrapped the way web
  // clients report them, naming the method and the URL (password redacted):
  //   Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused
  // and carry core::ErrorKind::kUrlRequest besides the transport's kinds.
  core::Result<Response> Do(const Request& req) const;

  const std::shared_ptr<RoundTripper>& transport() const { return transport_; }
  core::Duration timeout() const { return timeout_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  core::Duration timeout_;
};

// The process-wide libcurl transport with default settings (shared
// connection pool, proxies from the environment) and the client over it
// without a time limit. Created on first use; live for the whole process.
const std::shared_ptr<RoundTripper>& DefaultTransport();
const std::shared_ptr<Client>& DefaultClient();

// "Get", "Post", ...: the method as it appears in client error texts.
std::string MethodTitle(std::string_view method);

// Standard Base64 with padding (RFC 4648).
std::string Base64Encode(std::string_view data);
// The Authorization value of HTTP basic authentication: "Basic " followed by
// the Base64 of user, ":" and password.
std::string BasicAuthValue(std::string_view user, std::string_view password);

}  // namespace backend::httpclient
