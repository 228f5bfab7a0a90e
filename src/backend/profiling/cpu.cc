/*
 * Turns SIGPROF timer signals into a CpuProfile. OnProfilingSignal runs on the interrupted thread
 * and fills one slot of a fixed ring; ProfileCpu empties the ring through Drain into a map that
 * counts sampling periods per stack and labels. A slot's state goes from kFree to kWriting to
 * kReady and back, which hands its plain fields between the two sides without a lock. The order is
 * fixed: baseline, g_sampling, timer on, then timer off, g_sampling cleared, wait for handlers,
 * last drain.
 */
#include "backend/profiling/cpu.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <tuple>

#include "backend/profiling/runtime/labels.h"
#include "backend/profiling/runtime/stack.h"

namespace backend::profiling {
namespace {

constexpr uint32_t kSlots = 4096;  // far more than 100 ms of samples
constexpr auto kAggregateEvery = std::chrono::milliseconds(100);

struct Slot {
  std::atomic<uint32_t> state;  // kFree, kWriting, kReady
  int32_t depth;
  int64_t periods;  // sampling periods this sample stands for
  uintptr_t pcs[kMaxStackDepth];
  LabelSnapshot labels;
};
constexpr uint32_t kFree = 0, kWriting = 1, kReady = 2;

Slot* g_slots = nullptr;  // set once, before the handler is installed
std::atomic<bool> g_in_use{false};
std::atomic<bool> g_sampling{false};
std::atomic<int> g_in_handler{0};
// The counter may wrap: 2^32 is a multiple of kSlots, so index 4095 is still followed by index 0.
std::atomic<uint32_t> g_next{0};
std::atomic<int64_t> g_dropped{0};
// Process CPU time (ns) that samples taken so far account for.
std::atomic<int64_t> g_accounted{0};

int64_t ProcessCpuNanos() noexcept {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The timer's signals do not queue: when periods expire while a signal is
// still pending, or between two of the kernel's checks, only one arrives.
// Each signal therefore stands for the periods of CPU time used since the
// previous one (at least one).
int64_t PeriodsSinceLastSample() noexcept {
  const int64_t now = ProcessCpuNanos();
  int64_t accounted = g_accounted.load(std::memory_order_relaxed);
  int64_t periods;
  do {
    // With 35 ms unaccounted this gives 3 periods and leaves 5 ms for the next signal. Under 10 ms
    // it still gives 1, which puts g_accounted ahead of the clock and shrinks the next difference.
    // When two threads get here together, the failed exchange reloads accounted and the count is
    // worked out again, so they do not claim the same time.
    periods = (now - accounted) / kCpuSamplePeriodNanos;
    if (periods < 1) periods = 1;
  } while (!g_accounted.compare_exchange_weak(accounted, accounted + periods * kCpuSamplePeriodNanos,
                                              std::memory_order_relaxed));
  return periods;
}

void OnProfilingSignal(int, siginfo_t* info, void* ucontext) {
  // The interrupted code may be about to read errno, so the calls made here must not leave a
  // changed value.
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  // Counting in before reading g_sampling pairs with ProfileCpu, which clears g_sampling before
  // reading g_in_handler: either this handler sees false, or ProfileCpu sees it counted. The
  // SI_KERNEL test keeps out a SIGPROF sent with kill.
  if (g_sampling.load() && info != nullptr && info->si_code == SI_KERNEL) {
    Slot& slot = g_slots[g_next.fetch_add(1, std::memory_order_relaxed) % kSlots];
    uint32_t expected = kFree;
    // A slot not yet drained is left untouched and the new sample is dropped. g_accounted does not
    // move then, so the next stored sample takes over those periods.
    if (slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
      slot.periods = PeriodsSinceLastSample();
      slot.depth = CaptureSignalStack(ucontext, slot.pcs, kMaxStackDepth);
      SnapshotThreadLabels(&slot.labels);
      slot.state.store(kReady, std::memory_order_release);
    } else {
      g_dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

// The setup runs once per process; a failure is kept in installed and returned to later calls
// without another try.
core::Status Install() {
  static std::once_flag once;
  static core::Status installed;
  std::call_once(once, [] {
    PrepareStackCapture();
    void* p = mmap(nullptr, sizeof(Slot) * kSlots, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      installed = core::Fail(core::Errorf("cpu profile buffer: %s", std::strerror(errno)));
      return;
    }
    g_slots = static_cast<Slot*>(p);
    for (uint32_t i = 0; i < kSlots; ++i) new (&g_slots[i]) Slot();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnProfilingSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGPROF, &sa, nullptr) != 0) {
      installed = core::Fail(core::Errorf("install SIGPROF handler: %s", std::strerror(errno)));
    }
  });
  return installed;
}

// Starts or stops the process's CPU-time interval timer.
core::Status SetProfilingTimer(int64_t period_nanos) {
  // 10,000,000 ns becomes 0 s and 10,000 microseconds. A period of 0 clears it_value, which
  // disarms the timer.
  itimerval t{};
  t.it_interval.tv_sec = t.it_value.tv_sec = static_cast<time_t>(period_nanos / 1000000000);
  t.it_interval.tv_usec = t.it_value.tv_usec =
      static_cast<suseconds_t>(period_nanos % 1000000000 / 1000);
  if (setitimer(ITIMER_PROF, &t, nullptr) != 0) {
    return core::Fail(core::Errorf("setitimer: %s", std::strerror(errno)));
  }
  return {};
}

using SampleKey = std::tuple<std::vector<uintptr_t>, std::string, std::string>;

void Drain(std::map<SampleKey, int64_t>& counts) {
  for (uint32_t i = 0; i < kSlots; ++i) {
    Slot& slot = g_slots[i];
    if (slot.state.load(std::memory_order_acquire) != kReady) continue;
    const int depth = slot.depth < 0 ? 0 : (slot.depth > kMaxStackDepth ? kMaxStackDepth : slot.depth);
    SampleKey key{std::vector<uintptr_t>(slot.pcs, slot.pcs + depth),
                  std::string(slot.labels.span_name, slot.labels.span_name_len),
                  std::string(slot.labels.span_id, slot.labels.span_id_len)};
    const int64_t periods = slot.periods;
    // The key and the periods are copied out by now; once the slot is kFree a handler may
    // overwrite it.
    slot.state.store(kFree, std::memory_order_release);
    counts[std::move(key)] += periods;
  }
}

}  // namespace

core::Result<CpuProfile> ProfileCpu(std::chrono::nanoseconds duration,
                                    const std::function<bool()>& stop) {
  // The exchange both tests and claims the profiler. The release object is declared only after it
  // succeeds, so a refused call cannot clear the running profile's claim.
  if (g_in_use.exchange(true)) return core::Fail(kErrCpuProfilingInUse);
  struct Release {
    ~Release() { g_in_use.store(false); }
  } release;
  if (core::Status s = Install(); !s) return core::Fail(s.error());

  CpuProfile profile;
  profile.start_unix_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + duration;
  const int64_t dropped_before = g_dropped.load();
  std::map<SampleKey, int64_t> counts;
  // CPU time used before the profile must not be charged to its first sample, so the baseline is
  // set before sampling and the timer start.
  g_accounted.store(ProcessCpuNanos());
  g_sampling.store(true);
  if (core::Status s = SetProfilingTimer(kCpuSamplePeriodNanos); !s) {
    g_sampling.store(false);
    return core::Fail(s.error());
  }
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end || (stop && stop())) break;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kAggregateEvery, end - now));
    Drain(counts);
  }
  (void)SetProfilingTimer(0);
  g_sampling.store(false);
  // The timer is off; wait for handlers that are still copying a stack.
  for (int i = 0; i < 1000 && g_in_handler.load() != 0; ++i) {
    // At most 1000 waits of 100 microseconds, a little over 0.1 s in all, so a stuck handler
    // cannot hold up the result for good.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  Drain(counts);
  profile.duration_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
  profile.dropped = g_dropped.load() - dropped_before;
  profile.samples.reserve(counts.size());
  for (auto& [key, count] : counts) {
    auto& [stack, span_name, span_id] = key;
    profile.samples.push_back(CpuSample{stack, span_name, span_id, count});
  }
  return profile;
}

}  // namespace backend::profiling
