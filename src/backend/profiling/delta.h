// The heap, blocking and lock-contention profiles built from the records of
// heap.h and contention.h: whole (everything since start) for the named
// profiles, or as deltas that return only what changed since the previous
// request to the same endpoint, so that a collector polling them gets
// consecutive, non-overlapping intervals.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "backend/profiling/runtime/contention.h"
#include "backend/profiling/heap.h"
#include "backend/profiling/profile.h"

namespace backend::profiling {

// Tells whether an address lies in the allocator (malloc and friends, C++'s
// operator new). Samples drop such frames at the top of their stacks.
using AllocatorFramePredicate = std::function<bool(uintptr_t pc)>;

// The predicate for this process, from the dynamic symbol covering the address.
bool IsAllocatorFrame(uintptr_t pc);

// count and bytes of `objects` sampled at `rate` bytes, scaled up to an
// estimate of all allocations: both are multiplied by
// 1 / (1 - e^(-(bytes/objects)/rate)) when rate > 1; a pair with a zero
// count or size stays as it is.
std::pair<int64_t, int64_t> ScaleHeapSample(int64_t objects, int64_t bytes, int64_t rate);

// The whole heap profile: alloc_objects, alloc_space, inuse_objects,
// inuse_space per (stack, object size), scaled; period space/bytes = rate.
// `default_sample_type` picks the type a reader shows first ("" for its
// default, "alloc_space" for the allocs profile).
ProfileData HeapProfile(const std::vector<HeapRecord>& records, int64_t rate,
                        const std::string& default_sample_type = "",
                        const AllocatorFramePredicate& is_allocator = IsAllocatorFrame);

// The whole blocking or contention profile: contentions/count and
// delay/nanoseconds per stack, period contentions/count 1.
ProfileData ContentionProfileData(std::vector<ContentionRecord> records, double ticks_per_second);

// One per delta heap endpoint, for the life of the process. Safe for
// concurrent use: requests are serialised by the profiler's lock.
class DeltaHeapProfiler {
 public:
  // Takes the records with `snapshot` under the lock and returns the heap
  // profile of the allocations since the previous call (all of them the first
  // time); live objects are reported in full every time.
  ProfileData Next(const std::function<std::vector<HeapRecord>()>& snapshot, int64_t rate,
                   const AllocatorFramePredicate& is_allocator = IsAllocatorFrame);

 private:
  struct State {
    int64_t reported_allocs = 0;
    int64_t acc_allocs = 0;
    int64_t acc_inuse = 0;
  };
  std::mutex mu_;
  std::map<std::pair<std::vector<uintptr_t>, int64_t>, State> by_key_;
};

// One per delta blocking or contention endpoint, for the life of the process.
// Safe for concurrent use.
class DeltaContentionProfiler {
 public:
  // Takes the records with `snapshot` under the lock and returns the events
  // and delays since the previous call, per stack, largest total delay first.
  // Delays are converted from ticks in floating point.
  ProfileData Next(const std::function<std::vector<ContentionRecord>()>& snapshot,
                   double ticks_per_second);

 private:
  struct State {
    int64_t reported_count = 0;
    int64_t reported_nanos = 0;
    int64_t acc_count = 0;
    int64_t acc_cycles = 0;
  };
  std::mutex mu_;
  std::map<std::vector<uintptr_t>, State> by_stack_;
};

}  // namespace backend::profiling
