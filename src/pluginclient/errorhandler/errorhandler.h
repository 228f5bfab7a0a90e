// Error messages from the bodies of failed remote answers. A query definition
// or service may name an error handler: either the whole body is the message
// ("text" format, or no selector), or the body is JSON and a JSONata selector
// picks the message out of it. The query layer falls back to a generic status
// message whenever extraction fails.
#pragma once

#include <string>

#include "backend/httpclient/http.h"
#include "backend/log/log.h"
#include "core/context.h"
#include "core/error.h"
#include "pluginspec/spec.h"

namespace pluginclient::errorhandler {

// The message of `res` according to `handler`; both may be null (absent).
//   - no response: error "invalid http response"; no handler: "invalid error
//     handler";
//   - format "text" or an empty selector: the whole body, unchanged (possibly empty);
//   - otherwise the body is decoded as JSON (the decoder's error is returned,
//     logged as "error while un-marshaling the error message json") and the
//     selector evaluated on it (its error is returned, logged as "error while
//     evaluating the error message json with JSONata"); a string result,
//     trimmed of surrounding Unicode white space (core::TrimSpace), is the
//     message; an empty one gives "invalid/empty error message received",
//     any other result (or none) "invalid output from selector", each logged
//     with the selector.
// Logs at error level through `logger` (null: the default logger with the
// attributes of `ctx`). Safe for concurrent use.
core::Result<std::string> ExtractErrorFromHttpResponse(const core::Context& ctx,
                                                       const backend::httpclient::Response* res,
                                                       const pluginspec::ErrorHandler* handler,
                                                       backend::log::LoggerPtr logger = nullptr);

}  // namespace pluginclient::errorhandler
