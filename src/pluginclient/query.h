// Query execution: how the client answers the host's data queries.
//
// `Client::QueryData` decodes every panel query of a request into the query
// model and hands it to the service client it names; `ServiceClient::RunQuery`
// (declared in client.h) builds and sends the request of the query definition
// and turns a 200 answer into frames with the JSON framer (or a custom
// framer). Any other outcome becomes the query's `DataResponse` error, with a
// source ("plugin", "downstream" or unset) and one error frame that carries
// the executed URL. The helpers below are the steps of that road, exposed for
// the editor routes and for tests. All of them are safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/httpclient/http.h"
#include "backend/records.h"
#include "core/context.h"
#include "core/error.h"
#include "data/frames_fwd.h"
#include "pluginclient/client.h"
#include "pluginspec/spec.h"

namespace pluginclient {

// What framing one answer needs to know besides its body. All pointers are
// borrowed for the call and may be null where noted.
struct QueryContext {
  std::string url;                                  // the executed URL
  const pluginspec::Query* definition = nullptr;    // required
  const backend::DataQuery* panel = nullptr;        // time range for root-selector macros; may be null
  const pluginclient::Query* query = nullptr;       // fields filter, empty fields; required
  const ClientCustomizations* customizations = nullptr;  // custom framers; may be null
  const backend::User* user = nullptr;              // the calling user; may be null
};

// Frames from the body of a 200 answer: through the custom framer that the
// definition's parsing options name ("custom framer definition not found for
// %s" when it is not registered), else through the JSON framer configured by
// the root selector (after macro expansion), the field overrides and the
// format. The framer's own errors are returned as they are. On success the
// frames went through PostProcessFrames.
core::Result<data::Frames> FramesFromResponse(const core::Context& ctx, const std::string& body,
                                              const QueryContext& qc);

// Sets every frame's ExecutedQueryString (creating its metadata), keeps only
// the fields named in `fields_filter` (in the frame's order) when it is not
// empty, and with `empty_fields` replaces each frame by its empty copy (which
// drops the metadata). Null entries are passed through; an empty list is
// returned unchanged. The frames are changed in place.
data::Frames PostProcessFrames(data::Frames frames, std::string_view executed_query_string,
                               const std::vector<std::string>& fields_filter, bool empty_fields);

// "downstream" when `err` holds the marker "missing query parameter" or
// "missing/invalid query type" anywhere in its chain, else unset.
backend::ErrorSource ErrorSourceFromErr(const core::Error& err);

// The source of a non-200 answer: "plugin" for 405, 406, 412, 413, 414, 416,
// 417, 426, 431 and 501, "downstream" for every other code.
backend::ErrorSource ErrorSourceFromStatusCode(int status_code);

// The one frame of a failed query: no name, no fields, metadata carrying the
// executed URL ("" when no request was built).
std::shared_ptr<data::Frame> ErrorFrame(std::string executed_query_string);

// A failed query's response: the error, its source, Status left at 0 and the
// error frame.
backend::DataResponse ErrorResponse(core::Error err, backend::ErrorSource source,
                                    std::string executed_query_string);

}  // namespace pluginclient
