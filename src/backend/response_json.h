// JSON forms of the per-query result records of a data request.
//
// A DataResponse is {"error":..,"errorSource":..,"status":..,"frames":[..]}
// (members in that order, each only when it applies) and a QueryDataResponse
// is {"results":{refId: response, ...}} with the reference IDs in ascending
// byte order. Frames use the frame JSON of data/frame_json.h with schema and
// data. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "backend/records.h"
#include "core/error.h"

namespace backend {

// "error" and "errorSource" only with an error; "status" when the response
// reports one (ResponseStatus, requeststatus.h); "frames" only when the
// response has frames (the record does not tell an empty list from none, so
// both are written as none).
core::Result<std::string> MarshalJSON(const DataResponse& response);
core::Status AppendDataResponseJSON(std::string& out, const DataResponse& response);
core::Result<std::string> MarshalJSON(const QueryDataResponse& response);

// Reads a QueryDataResponse. Fails with "already found results" for a second
// "results" member and "unexpected field: <name>" for any other member, at
// the top level or in a response. On failure `out` is left unchanged.
core::Status UnmarshalJSON(std::string_view text, QueryDataResponse& out);

}  // namespace backend
