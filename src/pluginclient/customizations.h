// The customisation hooks of the client: code built on top of it can run a
// query definition with its own executor, frame an answer with its own
// framer, change every outgoing request (middlewares) and compose POST
// bodies. Client options register them while the client is built
// (client.h); afterwards they are read-only and called from concurrent
// queries, so a hook must be safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/httpclient/http.h"
#include "backend/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "data/frames_fwd.h"
#include "pluginclient/config.h"
#include "pluginclient/querymodel.h"
#include "pluginspec/spec.h"

namespace pluginclient {

// What a middleware sees of one outgoing request. The pointers are borrowed
// for the call.
struct MiddlewareParams {
  backend::httpclient::Request* req;  // the outgoing request; may be changed in place
  const Query* query;
  const ServiceConfig* service_config;
  std::map<std::string, std::string> variables;
};
using MiddlewareFunc = std::function<void(const core::Context&, MiddlewareParams&)>;

// What a body composer sees: the body built from the "body" parameters and
// the query. The pointers are borrowed for the call.
struct BodyComposerParams {
  core::json::Object default_body;
  const Query* query;
  const ServiceConfig* service_config;
  std::map<std::string, std::string> variables;
};
using BodyComposerFunc =
    std::function<core::json::Object(const core::Context&, const BodyComposerParams&)>;

using CustomQueryExecutor = std::function<backend::DataResponse(
    const core::Context&, const pluginspec::Query& definition, const Query& query)>;
using CustomFramer = std::function<core::Result<data::Frames>(std::string_view response)>;

// The hooks by the name that a query definition gives (executor, framer,
// body composer); middlewares run on every request in list order.
struct ClientCustomizations {
  std::map<std::string, CustomQueryExecutor> CustomQueryExecutors;
  std::map<std::string, CustomFramer> CustomFramers;
  std::vector<MiddlewareFunc> Middlewares;
  std::map<std::string, BodyComposerFunc> BodyComposers;
};

}  // namespace pluginclient
