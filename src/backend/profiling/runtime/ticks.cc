/*
 * Counts time in TSC ticks or monotonic nanoseconds, with one cached CPU check choosing for both
 * the count and its per-second factor so that the two agree.
 */
#include "backend/profiling/runtime/ticks.h"

#include <time.h>

#include <atomic>
#include <mutex>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace backend::profiling {
namespace {

int64_t MonotonicNanos() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

#if defined(__x86_64__)
// The counter runs at a constant rate in every power state (CPUID
// 0x80000007, EDX bit 8).
bool HasInvariantTsc() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // A CPU whose highest extended leaf is below 0x80000007 cannot report the bit, so it counts as
  // lacking it.
  if (__get_cpuid_max(0x80000000, nullptr) < 0x80000007) return false;
  __get_cpuid(0x80000007, &a, &b, &c, &d);
  return (d & (1u << 8)) != 0;
}

bool UseTsc() {
  static const bool use = HasInvariantTsc();
  return use;
}
#endif

}  // namespace

int64_t Ticks() noexcept {
#if defined(__x86_64__)
  if (UseTsc()) return static_cast<int64_t>(__rdtsc());
#endif
  return MonotonicNanos();
}

double TicksPerSecond() {
#if defined(__x86_64__)
  static std::once_flag once;
  static double per_second = 1e9;
  std::call_once(once, [] {
    if (!UseTsc()) return;
    const int64_t t0 = MonotonicNanos();
    const int64_t c0 = Ticks();
    timespec pause{0, 10000000};
    // An interrupted sleep leaves the remaining time in `pause`, so the loop completes the full 10
    // ms.
    while (nanosleep(&pause, &pause) != 0) {
    }
    const int64_t t1 = MonotonicNanos();
    const int64_t c1 = Ticks();
    // For example, 30,000,000 ticks over 10,000,000 ns give 3e9 per second.
    per_second = static_cast<double>(c1 - c0) * 1e9 / static_cast<double>(t1 - t0);
  });
  return per_second;
#else
  return 1e9;
#endif
}

}  // namespace backend::profiling
