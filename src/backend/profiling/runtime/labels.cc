#include "backend/profiling/runtime/labels.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace backend::profiling {
namespace {

struct Slot {
  // Odd while a write is in progress.
  std::atomic<uint32_t> sequence{0};
  LabelSnapshot labels{};
};

thread_local Slot slot;

uint8_t CopyCut(std::string_view text, char* out) {
  const std::size_t n = std::min(text.size(), kMaxLabelBytes);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<uint8_t>(n);
}

}  // namespace

void SetThreadLabels(const ThreadLabels& labels) {
  Slot& s = slot;
  s.sequence.fetch_add(1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s.labels.span_name_len = CopyCut(labels.span_name, s.labels.span_name);
  s.labels.span_id_len = CopyCut(labels.span_id, s.labels.span_id);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s.sequence.fetch_add(1, std::memory_order_relaxed);
}

ThreadLabels CurrentThreadLabels() {
  const Slot& s = slot;
  return ThreadLabels{std::string(s.labels.span_name, s.labels.span_name_len),
                      std::string(s.labels.span_id, s.labels.span_id_len)};
}

bool SnapshotThreadLabels(LabelSnapshot* out) noexcept {
  const Slot& s = slot;
  // The handler runs on the thread that owns the slot, so a write cannot
  // proceed while it copies; an odd counter means the handler interrupted one.
  if (s.sequence.load(std::memory_order_relaxed) & 1u) {
    out->span_name_len = out->span_id_len = 0;
    out->span_name[0] = out->span_id[0] = '\0';
    return false;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(out, &s.labels, sizeof(LabelSnapshot));
  return true;
}

}  // namespace backend::profiling
