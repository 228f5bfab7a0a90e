// The wrappers that every handled call runs inside, outermost first:
// tracing (a span "sdk.<endpoint>" with the plugin, organisation, data source
// and user, and the final request status and status source), metrics (the
// request counter by endpoint, status and source), logging ("Plugin Request
// Completed" with status, duration, error and status source) and the error
// source (a downstream error marks the call's source "downstream").
// Safe for concurrent use.
#pragma once

#include <functional>
#include <optional>

#include "backend/log/log.h"
#include "backend/records.h"
#include "backend/requeststatus.h"
#include "core/context.h"
#include "core/error.h"

namespace backend {

// One handler step: its request status and its error.
struct StepResult {
  RequestStatus status = RequestStatus::kOK;
  std::optional<core::Error> error;
};
using HandlerStep = std::function<StepResult(const core::Context&)>;

// tracing(metrics(logging(error-source(step)))); the request log goes to
// `logger` with the context's attributes. `ctx` is the handler context of the
// call (callsetup.h).
StepResult WrapHandler(const core::Context& ctx, const PluginContext& pc, const HandlerStep& step,
                       const log::Logger& logger);

}  // namespace backend
