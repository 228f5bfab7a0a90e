/*
 * Implements two middlewares as round trippers that copy the request, change headers on the copy
 * and pass it to the next stage. The factories read the options once, when the chain is built, so
 * later requests use precomputed values. If an option is not configured, the factory returns the
 * next stage itself and requests pay nothing for it.
 */
#include "backend/httpclient/header_middlewares.h"

#include "core/http_header.h"

namespace backend::httpclient {
namespace {

class BasicAuthStage final : public RoundTripper {
 public:
  BasicAuthStage(std::string value, std::shared_ptr<RoundTripper> next)
      : value_(std::move(value)), next_(std::move(next)) {}

  core::Result<Response> RoundTrip(const Request& req) override {
    // An empty Authorization value counts as absent and is replaced; otherwise the request goes on
    // uncopied.
    if (!req.header.Get("Authorization").empty()) return next_->RoundTrip(req);
    Request authed = req;
    authed.header.Set("Authorization", value_);
    return next_->RoundTrip(authed);
  }

 private:
  const std::string value_;  // a secret: the encoded credentials
  const std::shared_ptr<RoundTripper> next_;
};

class CustomHeadersStage final : public RoundTripper {
 public:
  CustomHeadersStage(const HeaderMap& header, std::shared_ptr<RoundTripper> next)
      : next_(std::move(next)) {
    for (const auto& [name, values] : header) {
      // Names are made canonical once here, so "host" and "HOST" both reach the Host branch, and
      // RoundTrip need not repeat the work.
      std::string canonical = core::CanonicalHeaderKey(name);
      if (canonical == "Host") {
        // Host is kept apart from entries_ because the transport takes it from the request's host
        // field.
        if (!values.empty()) host_ = values.front();
        continue;
      }
      entries_.push_back({std::move(canonical), values});
    }
  }

  core::Result<Response> RoundTrip(const Request& req) override {
    Request out = req;
    if (host_) out.host = *host_;
    // Replaces instead of appending, so an Authorization entry here also overrides one that an
    // earlier stage set.
    for (const Entry& e : entries_) out.header.SetValues(e.name, e.values);
    return next_->RoundTrip(out);
  }

 private:
  struct Entry {
    std::string name;
    std::vector<std::string> values;
  };
  std::optional<std::string> host_;
  std::vector<Entry> entries_;
  const std::shared_ptr<RoundTripper> next_;
};

}  // namespace

MiddlewarePtr BasicAuthenticationMiddleware() {
  return NamedMiddlewareFunc(
      "BasicAuth",
      [](const Options& opts, std::shared_ptr<RoundTripper> next) -> std::shared_ptr<RoundTripper> {
        if (!opts.BasicAuth) return next;
        return std::make_shared<BasicAuthStage>(
            BasicAuthValue(opts.BasicAuth->User, opts.BasicAuth->Password), std::move(next));
      });
}

MiddlewarePtr CustomHeadersMiddleware() {
  return NamedMiddlewareFunc(
      "CustomHeaders",
      [](const Options& opts, std::shared_ptr<RoundTripper> next) -> std::shared_ptr<RoundTripper> {
        if (opts.Header.empty()) return next;
        return std::make_shared<CustomHeadersStage>(opts.Header, std::move(next));
      });
}

}  // namespace backend::httpclient
