/*
 * Samples waits and sums them per call stack, in one table for each profile. RecordLockWait offers
 * a wait to both profiles and RecordBlockingWait to the blocking one; a wait that is picked is
 * scaled up for those that were not, and Add files it under its stack. ContentionRecords copies a
 * table out. Changing a rate affects later waits only and clears nothing.
 */
#include "backend/profiling/runtime/contention.h"

#include <cmath>
#include <mutex>
#include <random>
#include <unordered_map>

#include "backend/profiling/runtime/stack.h"
#include "backend/profiling/runtime/ticks.h"

namespace backend::profiling {

namespace internal {
// The blocking rate converted to ticks, so that a measured wait can be compared without
// conversion.
std::atomic<int64_t> block_rate_ticks{0};
std::atomic<int64_t> mutex_fraction{0};
}  // namespace internal

namespace {

// The rate as the caller gave it, kept apart because converting ticks back could round
// differently.
std::atomic<int64_t> block_rate_ns{0};

// Mixes in the addresses one by one, so their order counts. Collisions do no harm, as the map
// compares whole stacks.
struct StackHash {
  size_t operator()(const std::vector<uintptr_t>& s) const noexcept {
    uint64_t h = 1469598103934665603ull;
    for (uintptr_t pc : s) h = (h ^ pc) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

struct Totals {
  // Fractional, because a sampled wait may stand for a broken number of events, such as 1000/300.
  double count = 0;
  int64_t cycles = 0;
};

// One table per profile; a plain std::mutex, so that recording never reports
// itself.
struct Table {
  std::mutex mu;
  std::unordered_map<std::vector<uintptr_t>, Totals, StackHash> by_stack;
};

Table& TableOf(ContentionProfile p) {
  // Never deleted, so waits recorded while static objects are being destroyed still find their
  // table.
  static Table* tables = new Table[2];
  return tables[p == ContentionProfile::kBlock ? 0 : 1];
}

uint64_t Random() {
  // One generator per thread needs no lock. Two draws are joined because a single one stays below
  // 2^31.
  thread_local std::minstd_rand rng(std::random_device{}());
  return (static_cast<uint64_t>(rng()) << 31) ^ rng();
}

void Add(ContentionProfile p, const void* return_address, double count, int64_t cycles) {
  uintptr_t pcs[kMaxRecordDepth];
  // The stack is captured before the table is locked, which keeps the lock short.
  const int n = CaptureStack(return_address, pcs, kMaxRecordDepth);
  std::vector<uintptr_t> stack(pcs, pcs + n);
  Table& t = TableOf(p);
  std::lock_guard lock(t.mu);
  Totals& totals = t.by_stack[std::move(stack)];
  totals.count += count;
  totals.cycles += cycles;
}

void OfferToBlock(int64_t ticks, const void* return_address) {
  const int64_t rate = internal::block_rate_ticks.load(std::memory_order_relaxed);
  if (rate <= 0) return;
  // With a rate of 1000, a wait of 250 passes about one time in four and then counts as 1000/250 =
  // 4 events and 1000 ticks, so on average it adds one event and 250 ticks.
  if (ticks < rate && static_cast<int64_t>(Random() % static_cast<uint64_t>(rate)) > ticks) return;
  if (ticks < rate) {
    Add(ContentionProfile::kBlock, return_address, static_cast<double>(rate) / ticks, rate);
  } else {
    Add(ContentionProfile::kBlock, return_address, 1, ticks);
  }
}

}  // namespace

int64_t SetBlockProfileRate(int64_t nanoseconds) {
  int64_t ticks = 0;
  if (nanoseconds == 1) {
    ticks = 1;
  } else if (nanoseconds > 1) {
    ticks = static_cast<int64_t>(static_cast<double>(nanoseconds) * TicksPerSecond() / 1e9);
    // A small rate that truncates to 0 ticks would switch the profile off.
    if (ticks <= 0) ticks = 1;
  } else {
    nanoseconds = 0;
  }
  internal::block_rate_ticks.store(ticks, std::memory_order_relaxed);
  return block_rate_ns.exchange(nanoseconds, std::memory_order_relaxed);
}

int64_t SetMutexProfileFraction(int64_t fraction) {
  if (fraction < 0) return internal::mutex_fraction.load(std::memory_order_relaxed);
  if (fraction > 0) TicksPerSecond();
  return internal::mutex_fraction.exchange(fraction, std::memory_order_relaxed);
}

int64_t BlockProfileRate() { return block_rate_ns.load(std::memory_order_relaxed); }
int64_t MutexProfileFraction() { return internal::mutex_fraction.load(std::memory_order_relaxed); }

__attribute__((noinline)) void RecordLockWait(int64_t ticks, const void* return_address) {
  // The clock may show no progress; at least 1 tick keeps OfferToBlock from dividing by zero.
  if (ticks < 1) ticks = 1;
  OfferToBlock(ticks, return_address);
  const int64_t fraction = internal::mutex_fraction.load(std::memory_order_relaxed);
  // A fraction of 1 picks every wait. With 5, a picked wait of 200 ticks adds 5 events and 1000
  // ticks.
  if (fraction > 0 && Random() % static_cast<uint64_t>(fraction) == 0) {
    Add(ContentionProfile::kMutex, return_address, static_cast<double>(fraction), ticks * fraction);
  }
}

__attribute__((noinline)) void RecordBlockingWait(int64_t ticks, const void* return_address) {
  if (ticks < 1) ticks = 1;
  OfferToBlock(ticks, return_address);
}

std::vector<ContentionRecord> ContentionRecords(ContentionProfile profile) {
  Table& t = TableOf(profile);
  std::vector<ContentionRecord> out;
  // Held for the whole copy, so threads recording to this profile wait until it is done.
  std::lock_guard lock(t.mu);
  out.reserve(t.by_stack.size());
  for (const auto& [stack, totals] : t.by_stack) {
    // The fraction is cut only here, after summing: 2.5 events are reported as 2.
    out.push_back(ContentionRecord{stack, static_cast<int64_t>(totals.count), totals.cycles});
  }
  return out;
}

}  // namespace backend::profiling
