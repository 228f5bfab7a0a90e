// Blocking and lock-contention records, the data of the block and mutex
// profiles. The lock wrappers of mutex.h report every wait here; whether a
// wait is recorded depends on two process-wide rates, both off at start:
//
//   blocking rate R (nanoseconds): a wait of at least R is always recorded, a
//     shorter wait of d with probability d/R (then counted as R/d events of R
//     in total, which keeps the sums unbiased); R = 1 records every wait.
//   contention fraction F: on average one of F lock waits is recorded, counted
//     as F events and F times its delay.
//
// Records are cumulative from process start: per call stack, the number of
// events and their total delay in ticks (ticks.h). Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace backend::profiling {

// Deepest stack kept for heap and contention records.
inline constexpr int kMaxRecordDepth = 32;

enum class ContentionProfile { kBlock, kMutex };

struct ContentionRecord {
  std::vector<uintptr_t> stack;  // innermost first
  int64_t count = 0;
  int64_t cycles = 0;  // ticks
};

// Sets the blocking rate in nanoseconds (0 or less: off) and returns the
// previous one.
int64_t SetBlockProfileRate(int64_t nanoseconds);
// Sets the contention fraction (0: off) and returns the previous one; a
// negative fraction changes nothing.
int64_t SetMutexProfileFraction(int64_t fraction);
int64_t BlockProfileRate();
int64_t MutexProfileFraction();

namespace internal {
extern std::atomic<int64_t> block_rate_ticks;
extern std::atomic<int64_t> mutex_fraction;
}  // namespace internal

// True when either profile records; the lock wrappers measure waits only then.
inline bool ContentionProfilingOn() noexcept {
  return internal::block_rate_ticks.load(std::memory_order_relaxed) > 0 ||
         internal::mutex_fraction.load(std::memory_order_relaxed) > 0;
}

// A wait of `ticks` to acquire a lock: offered to both profiles. The stack
// starts at the caller of the function that returned `return_address`.
void RecordLockWait(int64_t ticks, const void* return_address);
// A wait of `ticks` for a condition: offered to the blocking profile only.
void RecordBlockingWait(int64_t ticks, const void* return_address);

// A copy of the records of one profile, in no particular order.
std::vector<ContentionRecord> ContentionRecords(ContentionProfile profile);

}  // namespace backend::profiling
