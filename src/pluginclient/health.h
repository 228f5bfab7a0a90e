// The data source's health check: what the host runs when a user saves or
// tests the data source.
//
// `ServiceClient::CheckHealth` (declared in client.h) sends each query of the
// service's `healthChecks` once as a GET with its default parameter values
// and counts a 200 answer as healthy; `Client::CheckHealth` folds the
// outcomes of all enabled services into one result. The call never fails:
// every problem becomes part of the message of an ERROR result. Each check
// follows the cancellation and deadline of the call and has a time limit of
// its own (kHealthCheckTimeout), so a stalled API gives an ERROR verdict
// instead of holding the call. Both only read the client and are safe for
// concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "backend/records.h"
#include "core/context.h"
#include "core/time.h"
#include "pluginclient/client.h"

namespace pluginclient {

// The time limit of one health-check request, within the call's own deadline.
inline constexpr core::Duration kHealthCheckTimeout = std::chrono::seconds(30);

// The outcome of one health-check query: OK or ERROR and its message.
struct HealthCheckOutcome {
  backend::HealthStatus status = backend::HealthStatus::kError;
  std::string message;
};

// Runs the health-check query `query_id` of `service` once: GET of the
// definition's path as written (placeholders are not filled, no body), every
// prepared default as a query value, the service's credentials and
// middlewares. The request follows `ctx` (the call's cancellation, deadline
// and values) and gives up after `limit` at the latest; either ends it as
// ERROR with the request's error. `user` (may be null) feeds the macros.
HealthCheckOutcome RunHealthCheck(const core::Context& ctx, const ServiceClient& service,
                                  std::string_view query_id, const backend::User* user,
                                  core::Duration limit = kHealthCheckTimeout);

}  // namespace pluginclient
