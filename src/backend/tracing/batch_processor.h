// The batch span processor: ended, sampled spans wait in a bounded queue and
// a background thread hands them to the exporter in batches. Ending a span
// never waits for the exporter: when the queue is full (the collector is
// down or slow) the span is dropped and counted, so memory stays bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "backend/log/log.h"
#include "backend/profiling/runtime/mutex.h"
#include "backend/tracing/resource.h"
#include "backend/tracing/sdk.h"

namespace backend::tracing {

struct BatchProcessorOptions {
  size_t max_queue_size = 2048;
  // A partial batch is exported after this long.
  std::chrono::milliseconds schedule_delay{5000};
  // Limit of one export.
  std::chrono::milliseconds export_timeout{30000};
  size_t max_export_batch_size = 512;
};

// The defaults above, overridden by the standard variables
// OTEL_BSP_SCHEDULE_DELAY, OTEL_BSP_EXPORT_TIMEOUT (milliseconds),
// OTEL_BSP_MAX_QUEUE_SIZE and OTEL_BSP_MAX_EXPORT_BATCH_SIZE. Values that are
// not positive integers are ignored; the batch size never exceeds the queue
// size.
BatchProcessorOptions BatchProcessorOptionsFromEnv(const EnvLookup& env);

class BatchSpanProcessor final : public SpanProcessor {
 public:
  // Starts the export thread. Export failures and drops are logged to
  // `logger` at warn level, at most once a minute each.
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchProcessorOptions options,
                     log::LoggerPtr logger = log::Default());
  // Shuts down with an immediate deadline when Shutdown was not called.
  ~BatchSpanProcessor() override;

  // Queues a sampled span; an unsampled one is ignored. Never blocks on the
  // exporter.
  void OnEnd(std::unique_ptr<SpanData> span) override;

  // Exports everything queued, batch by batch, then shuts the exporter down.
  // When `deadline` passes first, the export in flight is cancelled, the
  // rest is dropped and the result is an error. Later calls do nothing.
  core::Status Shutdown(std::chrono::steady_clock::time_point deadline) override;

  // Spans dropped because the queue was full or the processor shut down.
  uint64_t DroppedSpans() const { return dropped_.load(); }
  // Spans the exporter accepted, and those in batches it failed to export.
  uint64_t ExportedSpans() const { return exported_.load(); }
  uint64_t FailedSpans() const { return failed_.load(); }

 private:
  void Run();
  void CountDropped(uint64_t n);

  std::unique_ptr<SpanExporter> exporter_;
  const BatchProcessorOptions options_;
  log::LoggerPtr logger_;

  profiling::Mutex mu_;
  profiling::CondVar wake_;
  profiling::CondVar done_cv_;
  std::deque<std::unique_ptr<SpanData>> queue_;
  bool shutdown_ = false;
  bool done_ = false;
  std::chrono::steady_clock::time_point shutdown_deadline_;

  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> exported_{0};
  std::atomic<uint64_t> failed_{0};
  std::chrono::steady_clock::time_point last_drop_log_{};
  std::chrono::steady_clock::time_point last_failure_log_{};

  std::thread worker_;
};

}  // namespace backend::tracing
