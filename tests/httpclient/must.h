// Requests and clients that a test cannot go on without: a failure to build
// one is reported at the test that asked for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/httpclient/factory.h"
#include "backend/httpclient/http.h"
#include "core/context.h"

namespace testing_support {

using backend::httpclient::Client;
using backend::httpclient::Options;
using backend::httpclient::Request;

inline Request MustRequest(std::string_view method, const std::string& url,
                           std::optional<std::string> body = std::nullopt,
                           core::Context ctx = core::Context::Background()) {
  auto r = backend::httpclient::NewRequest(ctx, method, url, std::move(body));
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or(Request{});
}

inline Request MustGet(const std::string& url, core::Context ctx = core::Context::Background()) {
  return MustRequest("GET", url, std::nullopt, std::move(ctx));
}

inline std::shared_ptr<Client> MustNew(const Options& opts) {
  auto c = backend::httpclient::New(opts);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c.value_or(nullptr);
}

}  // namespace testing_support
