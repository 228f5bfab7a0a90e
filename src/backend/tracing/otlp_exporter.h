// The OTLP trace exporter over gRPC: each batch becomes one
// ExportTraceServiceRequest to the collector's TraceService, sent without
// TLS. The channel connects lazily and reconnects by itself; a batch that
// cannot be delivered (collector down, deadline passed) fails and is not
// retried, so a dead collector costs one quick failure per batch.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "backend/tracing/resource.h"
#include "backend/tracing/sdk.h"
#include "core/error.h"

namespace backend::tracing {

struct OtlpExporterOptions {
  // Limit of one export call; the processor's deadline applies when earlier.
  std::chrono::milliseconds timeout{10000};
};

// The timeout from OTEL_EXPORTER_OTLP_TRACES_TIMEOUT or, without it,
// OTEL_EXPORTER_OTLP_TIMEOUT (milliseconds); 10 s by default.
OtlpExporterOptions OtlpExporterOptionsFromEnv(const EnvLookup& env);

// An exporter for `address` ("host:port", as gRPC names a target) that
// sends `resource` with every batch. Fails for an address that cannot be a
// gRPC target (empty, or holding blanks or control characters).
core::Result<std::unique_ptr<SpanExporter>> NewOtlpTraceExporter(
    std::string_view address, std::shared_ptr<const Resource> resource,
    OtlpExporterOptions options = {});

}  // namespace backend::tracing
