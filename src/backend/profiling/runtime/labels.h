// Profiling labels of the running thread.
//
// Tracing sets the labels of the thread that runs a span ("span_name" and
// "span_id" of the local root span), and the CPU profiler copies them into
// each sample it takes of that thread. The profiler reads them from a signal
// handler, so they live in fixed-size thread-local storage: reading never
// allocates or locks, and a reader interrupted in the middle of a write sees
// either the old or the new labels, never a mix (a sequence counter tells).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace backend::profiling {

// Labels as the tracer keeps them in a call context. Empty texts mean "not set".
struct ThreadLabels {
  std::string span_name;
  std::string span_id;

  bool operator==(const ThreadLabels&) const = default;
};

// Longest label value kept; longer values are cut at this many bytes.
inline constexpr std::size_t kMaxLabelBytes = 127;

// A copy of a thread's labels that a signal handler can take.
struct LabelSnapshot {
  char span_name[kMaxLabelBytes + 1];
  char span_id[kMaxLabelBytes + 1];
  uint8_t span_name_len;
  uint8_t span_id_len;
};

// Replaces the calling thread's labels. Not async-signal-safe; called by the
// thread itself only.
void SetThreadLabels(const ThreadLabels& labels);

// The calling thread's labels.
ThreadLabels CurrentThreadLabels();

// Copies the calling thread's labels into `out`. Async-signal-safe: meant for
// a signal handler running on that thread. Returns false when the labels were
// being written at that moment (the snapshot is then empty).
bool SnapshotThreadLabels(LabelSnapshot* out) noexcept;

}  // namespace backend::profiling
