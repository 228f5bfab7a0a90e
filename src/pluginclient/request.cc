// Building and sending the request of one query.
#include "core/format.h"
#include "pluginclient/client.h"

namespace pluginclient {

RequestResult ServiceClient::GetRequest(const core::Context& ctx, std::string_view method,
                                        std::string_view path, std::optional<std::string> body,
                                        const httpclient::Values& values) const {
  RequestResult result;
  // Plain concatenation: the definition's path is appended to the base URL.
  auto url = httpclient::ParseUrl(base_url_ + std::string(path));
  if (!url) {
    result.error = url.error();
    return result;
  }
  // Only the placed query values form the query string; one written in the
  // base URL or the path is dropped.
  url->raw_query = values.Encode();
  url->force_query = false;
  const bool has_body = body.has_value();
  auto req = httpclient::NewRequest(ctx, method, url->String(), std::move(body));
  if (!req) {
    result.error = req.error();
    return result;
  }
  // JSON bodies go out without a declared length.
  req->body_length_unknown = has_body;
  result.request = std::move(*req);
  if (auto st = ApplyCredentials(*result.request); !st) result.error = st.error();
  return result;
}

FetchResult ServiceClient::Fetch(const core::Context& ctx, std::string_view method,
                                 std::string_view path, std::optional<std::string> body,
                                 const httpclient::Values& values,
                                 const pluginclient::Query& query) const {
  return Send(ctx, GetRequest(ctx, method, path, std::move(body), values), query);
}

FetchResult ServiceClient::Send(const core::Context& ctx, RequestResult built,
                                const pluginclient::Query& query) const {
  FetchResult result;
  result.request = std::move(built.request);
  if (built.error) {
    result.response = core::Fail(*built.error);
    return result;
  }
  if (!result.request) return result;  // "unable to create request"
  httpclient::Request& req = *result.request;
  // The owner's hooks are read-only once the client is built: read in place.
  static const ClientCustomizations kNoCustomizations;
  const ClientCustomizations& customizations = owner_ ? owner_->Customizations() : kNoCustomizations;
  for (const MiddlewareFunc& middleware : customizations.Middlewares) {
    MiddlewareParams params{&req, &query, &config_, GetVariables()};
    middleware(ctx, params);
  }
  backend::log::LoggerPtr logger =
      (owner_ ? owner_->logger() : backend::log::Default())->FromContext(ctx);
  const std::string url = req.url.Redacted();
  logger->Debug("sending HTTP request", {"method", req.method, "url", url});
  result.response = http_client_->Do(req);
  // Only an answer is reported as received; a failed exchange is reported
  // with its error.
  if (result.response) {
    logger->Debug("received HTTP response", {"method", req.method, "url", url});
  } else {
    logger->Debug("HTTP request failed",
                  {"method", req.method, "url", url, "error", result.response.error()});
  }
  return result;
}

}  // namespace pluginclient
