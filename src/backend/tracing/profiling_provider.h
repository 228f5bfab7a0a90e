// The profiling tracer provider: wraps the recording provider so that every
// span is tied to the CPU profile. Its tracers mark the local root span of a
// call tree with "kilnwatch.profile.id" (its span ID) and set the running
// thread's profiling labels ("span_name" and "span_id" of that root) while a
// span is open; ending the span restores the labels the thread had in the
// span's parent context. Restoring happens only on the thread that started
// the span: another thread's labels belong to whatever runs there.
//
// Safe for concurrent use.
#pragma once

#include <memory>

#include "backend/profiling/runtime/labels.h"
#include "backend/tracing/tracing.h"
#include "core/context.h"

namespace backend::tracing {

inline constexpr char kProfileIDAttribute[] = "kilnwatch.profile.id";

// Tracers come from `inner` wrapped for profiling; Shutdown goes to `inner`.
std::shared_ptr<TracerProvider> NewProfilingTracerProvider(std::shared_ptr<TracerProvider> inner);

// True for providers made by NewProfilingTracerProvider: the kind the tracing
// set-up installs and the serving frame shuts down.
bool IsProfilingTracerProvider(const TracerProvider& provider);

// The profiling labels stored in `ctx` by the span that made it; empty
// labels when none.
profiling::ThreadLabels ProfilingLabelsFromContext(const core::Context& ctx);

}  // namespace backend::tracing
