// A small model of an HTTP exchange for in-process handlers: the request as a
// server receives it and the writer a handler answers through. Resource calls
// from the host are turned into these (see httpadapter.h) so that the editor
// routes can be written as ordinary HTTP handlers behind a router.
//
// Requests are plain values owned by the call. A ResponseWriter belongs to one
// call and is used from the handler's thread only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backend/httpclient/url.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http_header.h"

namespace backend::resource {

struct Request {
  std::string method = "GET";
  // The request target as given: the escaped path, then "?" and the query when
  // there is one.
  std::string target;
  // The parsed target; `url.path` is the escaped path, `url.raw_query` the query.
  httpclient::Url url;
  // Header names in canonical form, values in the order received.
  core::HttpHeader header;
  // Absent for requests without a body.
  std::optional<std::string> body;
  // The call's context: cancellation and the call values (plugin context, user).
  core::Context context = core::Context::Background();
  // The values of the matched route's wildcards, by wildcard name; set by the router.
  std::map<std::string, std::string, std::less<>> path_values;

  // The value of wildcard `name` of the matched route; "" when there is none.
  std::string PathValue(std::string_view name) const;
};

// Makes a request the way a server would see it. An empty method means GET.
// Fails with `invalid method "<m>"` for a method that is not an HTTP
// token, and with the URL parser's error for a target that is not a URL.
core::Result<Request> NewRequest(const core::Context& ctx, std::string_view method,
                                 std::string_view target,
                                 std::optional<std::string> body = std::nullopt);

// What a handler answers through. The status can be set until the first Write;
// the first Write without a "Content-Type" (or "Transfer-Encoding") header
// labels the body by content sniffing. Not thread-safe: one handler thread.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after the first flush are not sent.
  virtual core::HttpHeader& Header() = 0;
  // Sets the status code; has no effect after the first Write.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. Fails when the bytes cannot be delivered.
  virtual core::Status Write(std::string_view bytes) = 0;
  // Sends what was written so far (the status and headers with the first
  // flush, later only the new body bytes).
  virtual void Flush() = 0;
};

// An HTTP handler. `req` lives for the call; the handler must not keep `w`.
using Handler = std::function<void(ResponseWriter& w, const Request& req)>;

// Replies `message` followed by a line feed with status `code`, as plain
// text: "Content-Type: text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff", any "Content-Length" removed.
void WriteError(ResponseWriter& w, std::string_view message, int code);

// The standard not-found reply: 404 "404 page not found".
void NotFound(ResponseWriter& w);

}  // namespace backend::resource
