#include "backend/requeststatus.h"

namespace backend {
namespace {
constexpr int kGrpcCanceled = 1;
}  // namespace

std::string_view RequestStatusText(RequestStatus s) {
  switch (s) {
    case RequestStatus::kOK:
      return "ok";
    case RequestStatus::kCancelled:
      return "cancelled";
    case RequestStatus::kError:
      return "error";
  }
  return "";
}

bool IsCancelledError(const core::Error& err) {
  if (core::Is(err, core::ErrCanceled()) || core::HasKind(err, core::ErrorKind::kCanceled)) {
    return true;
  }
  std::optional<int> code = core::GrpcCode(err);
  return code.has_value() && *code == kGrpcCanceled;
}

RequestStatus RequestStatusFromError(const std::optional<core::Error>& err) {
  if (!err) return RequestStatus::kOK;
  return IsCancelledError(*err) ? RequestStatus::kCancelled : RequestStatus::kError;
}

// The error kinds stand for the error types the rule names. Steps 1 and 2
// look at each level itself (a URL-request or network error answers the
// timeout question for what it wraps, as such errors do); step 3 searches the
// level's whole chain. Unwrapping follows single wraps only: a joined error
// or one with several %w ends the walk.
Status StatusFromError(const core::Error& err) {
  constexpr core::ErrorKind kNetKinds = core::ErrorKind::kUrlRequest | core::ErrorKind::kNetwork |
                                        core::ErrorKind::kConnectionRefused;
  const core::Error* level = &err;
  while (level != nullptr) {
    core::ErrorKind own = level->OwnKinds();
    bool timeout = core::HasFlag(own, core::ErrorKind::kTimeout) ||
                   (core::HasFlag(own, core::ErrorKind::kUrlRequest | core::ErrorKind::kNetwork) &&
                    core::HasKind(*level, core::ErrorKind::kTimeout));
    if (timeout) return kStatusTimeout;
    if (core::HasFlag(own, core::ErrorKind::kPermissionDenied)) return kStatusUnauthorized;
    if (core::HasKind(*level, kNetKinds)) return kStatusBadGateway;
    level = level->Wrapped().size() == 1 ? &level->Wrapped().front() : nullptr;
  }
  return kStatusInternal;
}

std::optional<Status> ResponseStatus(const DataResponse& response) {
  if (response.Status.IsValid()) return response.Status;
  if (response.Error) return StatusFromError(*response.Error);
  if (response.Status.Code() == 0) return kStatusOK;
  return std::nullopt;
}

}  // namespace backend
