// The outcome class of a handled call and the rules that derive statuses from
// errors: the request status of the wrappers, and the HTTP-like status that a
// query response reports (the one a failed query gets when its handler set
// none).
#pragma once

#include <optional>
#include <string_view>

#include "backend/records.h"
#include "core/context.h"
#include "core/error.h"

namespace backend {

enum class RequestStatus : int { kOK = 0, kCancelled = 1, kError = 2 };
// "ok", "cancelled", "error"; empty for any other value.
std::string_view RequestStatusText(RequestStatus s);

// True when the chain holds the call context's cancellation, or the error
// carries gRPC status Canceled.
bool IsCancelledError(const core::Error& err);

// Status of an ordinary handler step: ok without error, cancelled for a
// cancellation, error otherwise.
RequestStatus RequestStatusFromError(const std::optional<core::Error>& err);

// The status of a failed query: 504 for a timeout, 401 for permission denied,
// 502 for URL-request, network and connection-refused failures, searched from
// the error inwards one level at a time; 500 when none applies.
Status StatusFromError(const core::Error& err);

// The status a query response reports, on the wire and in its JSON form: its
// own when valid; for a failed query without a valid one, StatusFromError;
// 200 for status 0 without an error; none for any other invalid code.
std::optional<Status> ResponseStatus(const DataResponse& response);

}  // namespace backend
