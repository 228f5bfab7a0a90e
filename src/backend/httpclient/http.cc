/*
 * Builds checked requests and sends them through a client that adds a time limit and names the
 * method and URL in errors. NewRequest validates the method and URL up front, and Client::Do hands
 * the request to its round tripper. The default transport and client are created on first use and
 * shared from then on.
 */
#include "backend/httpclient/http.h"

#include "backend/httpclient/curl_transport.h"
#include "core/base64.h"
#include "core/format.h"
#include "core/strings.h"
#include "core/http_header.h"

namespace backend::httpclient {
core::Result<Request> NewRequest(const core::Context& ctx, std::string_view method,
                                 std::string_view url, std::optional<std::string> body) {
  // The default is applied before the token check, which an empty method would otherwise have to
  // pass.
  if (method.empty()) method = "GET";
  if (!core::IsHeaderToken(method)) {
    return core::Fail(core::Errorf("invalid method %q", method));
  }
  auto parsed = ParseUrl(url);
  if (!parsed) return core::Fail(parsed.error());
  Request req;
  req.method = std::string(method);
  req.url = std::move(*parsed);
  req.body = std::move(body);
  req.context = ctx;
  return req;
}

std::string MethodTitle(std::string_view method) {
  std::string out(method.empty() ? std::string_view("GET") : method);
  // Starts at 1 because the first character is kept as it is: "DELETE" becomes "Delete", while
  // "get" stays "get".
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

std::string Base64Encode(std::string_view data) { return core::Base64Encode(data); }

// For user "a" and password "b" the plain text is "a:b" and the result "Basic YTpi".
std::string BasicAuthValue(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).push_back(':');
  plain.append(password);
  return "Basic " + Base64Encode(plain);
}

Client::Client(std::shared_ptr<RoundTripper> transport, core::Duration timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

core::Result<Response> Client::Do(const Request& req) const {
  core::Result<Response> resp = [&] {
    if (timeout_.count() <= 0) return transport_->RoundTrip(req);
    // The caller's request is const and may be shared, so the deadline goes on a copy. It covers
    // the middlewares and reading the body too, since RoundTrip returns only after the whole
    // response.
    Request limited = req;
    limited.context = req.context.WithTimeout(timeout_);
    return transport_->RoundTrip(limited);
  }();
  // A 404 or 500 also returns here unchanged; only a failure to get a response is wrapped.
  if (resp) return resp;
  // The URL carries the request's parameters; a huge one is cut.
  return core::Fail(core::Errorf("%s %q: %w", MethodTitle(req.method),
                                 core::BoundedText(req.url.Redacted()), resp.error())
                        .WithKinds(core::ErrorKind::kUrlRequest));
}

const std::shared_ptr<RoundTripper>& DefaultTransport() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static const std::shared_ptr<RoundTripper> transport = NewCurlTransport();
  return transport;
}

const std::shared_ptr<Client>& DefaultClient() {
  static const std::shared_ptr<Client> client = std::make_shared<Client>(DefaultTransport());
  return client;
}

}  // namespace backend::httpclient
