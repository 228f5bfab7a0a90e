// Middlewares: stages that wrap a round tripper, and the chain the client
// factory builds from them.
//
// A middleware is asked once per client construction (and a contextual one
// once per request) to wrap the next stage: `CreateMiddleware(options, next)`
// returns the round tripper that requests reach first. A chain built from a
// list has the list's first element outermost: requests pass the stages in
// list order, responses come back in reverse. Middlewares that also implement
// `NamedMiddleware` take part in the duplicate-name check of the options'
// list. Middlewares and the round trippers they make are immutable and safe
// for concurrent use; a stage that changes a request sends a changed copy.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/httpclient/http.h"
#include "backend/httpclient/options.h"
#include "core/error.h"

namespace backend::httpclient {

class Middleware {
 public:
  virtual ~Middleware() = default;
  // The round tripper that wraps `next` for clients built from `options`.
  // Returning `next` itself adds no stage.
  virtual std::shared_ptr<RoundTripper> CreateMiddleware(const Options& options,
                                                         std::shared_ptr<RoundTripper> next) const = 0;
};

// Implemented by middlewares that have a name.
class NamedMiddleware {
 public:
  virtual ~NamedMiddleware() = default;
  virtual std::string_view MiddlewareName() const = 0;
};

// A plain function used as a middleware.
class MiddlewareFunc final : public Middleware {
 public:
  using Func = std::function<std::shared_ptr<RoundTripper>(const Options&,
                                                           std::shared_ptr<RoundTripper>)>;
  explicit MiddlewareFunc(Func f) : f_(std::move(f)) {}
  std::shared_ptr<RoundTripper> CreateMiddleware(const Options& options,
                                                 std::shared_ptr<RoundTripper> next) const override {
    return f_(options, std::move(next));
  }

 private:
  Func f_;
};

// A middleware that delegates to `f` and is named `name`.
MiddlewarePtr NamedMiddlewareFunc(std::string name, MiddlewareFunc::Func f);

// The name of `m`, or empty when it has none.
std::string_view NameOf(const Middleware& m);

// Wraps `next` in the stages of `list` (the first outermost), then checks the
// names over `options.Middlewares`: a name seen twice fails the whole chain
// with "middleware with name <name> already exists".
core::Result<std::shared_ptr<RoundTripper>> BuildMiddlewareChain(
    const Options& options, const std::vector<MiddlewarePtr>& list,
    std::shared_ptr<RoundTripper> next);

// A new list of the four default middlewares in their order: "Tracing",
// "BasicAuth", "CustomHeaders", "contextual-middleware".
std::vector<MiddlewarePtr> DefaultMiddlewares();

}  // namespace backend::httpclient
