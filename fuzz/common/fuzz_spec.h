// A plugin spec for the fuzz targets that drive the client: more of the
// spec's features than the compiled-in document uses (server variables, every
// auth type, path, query and body parameters of every type, defaults, macros,
// fetch options), with no query that could reach a remote API: the server
// URLs are loopback addresses that refuse connections, and every query that
// an option list runs uses the custom executor "fuzz" (see FuzzExecutor).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "backend/log/log.h"
#include "backend/records.h"
#include "core/json.h"
#include "data/frame.h"
#include "framing/framer.h"
#include "pluginclient/client.h"
#include "pluginspec/spec.h"

namespace fuzzspec {

inline constexpr std::string_view kSpec = R"json({
  "name": "Fuzz",
  "version": "1.0.0",
  "services": ["api", "other"],
  "$defs": {
    "variables": {
      "region": {"name": "Region", "default": "eu", "options": [{"value": "eu"}, {"value": "us"}]},
      "tenant": {"name": "Tenant"}
    },
    "services": {
      "api": {
        "type": "rest", "name": "API",
        "servers": ["main", "alt"],
        "queries": ["items", "item", "create", "choices", "series"],
        "healthChecks": ["items"],
        "errorHandler": {"errorSelector": "error.message"}
      },
      "other": {
        "type": "rest", "name": "Other",
        "servers": ["alt"],
        "queries": ["choices"]
      }
    },
    "servers": {
      "main": {
        "url": "http://127.0.0.1:1/{region}/{tenant}",
        "variables": [{"ref": "region"}, {"ref": "tenant", "hidden": true}],
        "authMethods": ["basic", "bearer", "keys", "oauth", "none"]
      },
      "alt": {"url": "http://[::1]:1/base", "authMethods": ["none", "bearer"]}
    },
    "authMethods": {
      "basic": {"type": "basic", "name": "Basic"},
      "bearer": {"type": "bearer", "name": "Bearer"},
      "keys": {"type": "api_keys", "name": "Keys", "keys": [
        {"key": "X-Api-Key", "in": "header", "prefix": "Key "},
        {"key": "token", "in": "query", "suffix": "!"}
      ]},
      "oauth": {"type": "oauth2_client_credentials", "name": "OAuth",
                "tokenUrl": "http://127.0.0.1:1/{tenant}/token", "clientId": "c-{tenant}",
                "scopes": ["read"], "variables": [{"ref": "tenant"}]},
      "none": {"type": "none", "name": "None"}
    },
    "queries": {
      "items": {
        "name": "Items", "path": "/v1/items", "method": "GET",
        "params": [
          {"key": "limit", "in": "query", "type": "number", "default": 10},
          {"key": "active", "in": "query", "type": "boolean"},
          {"key": "tags", "in": "query", "type": "array", "itemType": "string"},
          {"key": "filter", "in": "query", "type": "object"},
          {"key": "since", "in": "query", "type": "string", "default": "${__from:date:iso}"},
          {"key": "who", "in": "query", "default": "${__user.login}"}
        ],
        "parsingOptions": {"rootSelector": "data", "fieldOverrides": [{"name": "at", "format": "timestamp"}]}
      },
      "item": {
        "name": "Item", "path": "/v1/items/{id}/parts/{part}", "method": "GET",
        "params": [
          {"key": "id", "in": "path", "required": true,
           "fetchOptions": {"query": "choices", "valueField": "v", "labelField": "l",
                            "descriptionField": "d",
                            "params": {"kind": {"type": "const", "value": "id"}}}},
          {"key": "part", "in": "path", "type": "number", "default": 1,
           "fetchOptions": {"query": "choices", "valueField": "v"}},
          {"key": "q", "in": "query", "type": "array", "itemType": "number"}
        ]
      },
      "create": {
        "name": "Create", "path": "/v1/items", "method": "POST",
        "params": [
          {"key": "name", "in": "body", "required": true},
          {"key": "size", "in": "body", "type": "number", "default": 1.5},
          {"key": "meta", "in": "body", "type": "object"},
          {"key": "flags", "in": "body", "type": "array", "itemType": "boolean"},
          {"key": "end", "in": "body", "default": "${__to:YYYY-MM-DD HH:mm}"}
        ],
        "parsingOptions": {"format": "timeseries"}
      },
      "choices": {
        "name": "Choices", "path": "/v1/choices", "method": "GET", "executor": "fuzz",
        "params": [{"key": "kind", "in": "query"}, {"key": "rows", "in": "query", "type": "object"}]
      },
      "series": {
        "name": "Series", "path": "/v1/series/{name}", "method": "GET",
        "params": [{"key": "name", "in": "path", "options": [{"value": "a"}, {"value": "b"}]}],
        "parsingOptions": {"rootSelector": "$.points", "format": "timeseries"}
      }
    }
  }
})json";

// The custom executor "fuzz": frames the query's "rows" parameter (any JSON
// value) with the JSON framer, so that option lists see frames of any shape
// without a remote API.
inline backend::DataResponse FuzzExecutor(const core::Context&, const pluginspec::Query&,
                                          const pluginclient::Query& query) {
  backend::DataResponse r;
  auto rows = query.Params.find("rows");
  const std::string body = rows == query.Params.end() ? "[]" : core::json::Write(rows->second);
  auto frames = framing::ToFrames(body, framing::FramerOptions{});
  if (!frames) {
    r.Error = frames.error();
    return r;
  }
  r.Frames = std::move(*frames);
  return r;
}

// Drops every line.
class NullSink final : public backend::log::Sink {
 public:
  void WriteLine(std::string_view) override {}
};

// A logger whose lines go nowhere.
inline backend::log::LoggerPtr QuietLogger() {
  backend::log::LoggerOptions options;
  options.level = backend::log::Level::kError;
  options.sink = std::make_shared<NullSink>();
  return backend::log::NewWithOptions(std::move(options));
}

// A client option that registers FuzzExecutor and mutes the client's logger.
inline pluginclient::ClientOption FuzzOptions() {
  return [](pluginclient::Client& c) {
    c.MutableCustomizations().CustomQueryExecutors["fuzz"] = FuzzExecutor;
    c.SetLogger(QuietLogger());
  };
}

// The loaded fuzz spec; aborts when it does not load (a fault of the target).
inline const pluginspec::Spec& Spec() {
  static const pluginspec::Spec spec = [] {
    auto s = pluginspec::Load(kSpec);
    if (!s) {
      std::fprintf(stderr, "fuzz spec does not load: %s\n", s.error().Text().c_str());
      std::abort();
    }
    return *std::move(s);
  }();
  return spec;
}

}  // namespace fuzzspec
