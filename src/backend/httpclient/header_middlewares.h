// The two default middlewares that set request headers from the client
// options: basic authentication and custom headers.
#pragma once

#include "backend/httpclient/middleware.h"

namespace backend::httpclient {

// "BasicAuth": puts "Authorization: Basic base64(user:password)" from
// `Options::BasicAuth` on every request whose "Authorization" header is
// absent or empty; a request's own header is kept. Without `BasicAuth` it
// adds no stage.
MiddlewarePtr BasicAuthenticationMiddleware();

// "CustomHeaders": for each entry of `Options::Header`, a name that is "Host"
// in canonical form makes the first value the request's host (an entry
// without values changes nothing); any other name replaces all values the
// request has under it (canonical form) by the entry's values, in order.
// With no headers configured it adds no stage.
MiddlewarePtr CustomHeadersMiddleware();

}  // namespace backend::httpclient
