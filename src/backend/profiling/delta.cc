/*
 * Builds heap and contention ProfileData from raw records, either whole or as the change since the
 * last call. The two Next methods hold their profiler's lock from snapshot to result and go over
 * the records twice: the first pass adds up those that share a key, the second compares each sum
 * with what was reported before and clears it. Heap figures are scaled after that subtraction, in
 * HeapSample.
 */
#include "backend/profiling/delta.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "backend/profiling/symbols.h"

namespace backend::profiling {
namespace {

// The order of these types must match the order of the values in HeapSample.
ProfileData HeapHeader(int64_t rate) {
  ProfileData p;
  p.sample_types = {{"alloc_objects", "count"},
                    {"alloc_space", "bytes"},
                    {"inuse_objects", "count"},
                    {"inuse_space", "bytes"}};
  p.period_type = {"space", "bytes"};
  p.period = rate;
  return p;
}

ProfileData ContentionHeader() {
  ProfileData p;
  p.sample_types = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  p.period_type = {"contentions", "count"};
  p.period = 1;
  return p;
}

// The stack without the allocator's frames at its top, unless nothing would
// be left.
std::vector<uintptr_t> TrimAllocator(const std::vector<uintptr_t>& stack,
                                     const AllocatorFramePredicate& is_allocator) {
  size_t skip = 0;
  while (skip < stack.size() && is_allocator && is_allocator(stack[skip])) ++skip;
  if (skip == stack.size()) return stack;
  return std::vector<uintptr_t>(stack.begin() + static_cast<std::ptrdiff_t>(skip), stack.end());
}

// Integer division: 1000 bytes in 3 objects give 333. The result is also part of the key in
// by_key_.
int64_t AverageSize(const HeapRecord& r) {
  return r.alloc_objects == 0 ? 0 : r.alloc_bytes / r.alloc_objects;
}

// Bytes are rebuilt as count times size, so the total and live figures of a sample get the same
// scale factor. The size goes into a label, which tells apart samples with the same stack.
ProfileSample HeapSample(const std::vector<uintptr_t>& stack, int64_t size, int64_t allocs,
                         int64_t inuse, int64_t rate, const AllocatorFramePredicate& is_allocator) {
  auto [alloc_objects, alloc_space] = ScaleHeapSample(allocs, allocs * size, rate);
  auto [inuse_objects, inuse_space] = ScaleHeapSample(inuse, inuse * size, rate);
  ProfileSample s;
  s.stack = TrimAllocator(stack, is_allocator);
  s.values = {alloc_objects, alloc_space, inuse_objects, inuse_space};
  s.labels.push_back(ProfileLabel{"bytes", "", size, true});
  return s;
}

bool AllZero(const ProfileSample& s) {
  return std::all_of(s.values.begin(), s.values.end(), [](int64_t v) { return v == 0; });
}

// At 3e9 ticks per second 6000 ticks are 2000 ns; fractions are cut off.
int64_t TicksToNanos(int64_t ticks, double ticks_per_second) {
  return static_cast<int64_t>(static_cast<double>(ticks) / (ticks_per_second / 1e9));
}

}  // namespace

bool IsAllocatorFrame(uintptr_t pc) {
  const char* symbol = SymbolNameAt(pc);
  if (symbol == nullptr) return false;
  const std::string_view name = symbol;
  // operator new and new[] in all their forms.
  if (name.starts_with("_Znw") || name.starts_with("_Zna")) return true;
  static constexpr std::string_view kAllocators[] = {
      "malloc", "calloc", "realloc", "reallocarray", "memalign", "aligned_alloc",
      "posix_memalign", "valloc", "pvalloc", "__libc_malloc", "__libc_calloc",
      "__libc_realloc", "__libc_memalign"};
  return std::find(std::begin(kAllocators), std::end(kAllocators), name) != std::end(kAllocators);
}

std::pair<int64_t, int64_t> ScaleHeapSample(int64_t objects, int64_t bytes, int64_t rate) {
  // A zero count would divide by zero below, and a zero size would make the factor infinite.
  if (objects == 0 || bytes == 0) return {objects, bytes};
  if (rate <= 1) return {objects, bytes};
  const double average = static_cast<double>(bytes) / static_cast<double>(objects);
  // An object of this size is sampled with probability 1 - e^(-average/rate), and the factor is
  // the inverse. Ten objects whose size equals the rate get a factor of about 1.58 and come out as
  // 15, since the cast cuts 15.8.
  const double scale = 1 / (1 - std::exp(-average / static_cast<double>(rate)));
  return {static_cast<int64_t>(static_cast<double>(objects) * scale),
          static_cast<int64_t>(static_cast<double>(bytes) * scale)};
}

ProfileData HeapProfile(const std::vector<HeapRecord>& records, int64_t rate,
                        const std::string& default_sample_type,
                        const AllocatorFramePredicate& is_allocator) {
  ProfileData p = HeapHeader(rate);
  p.default_sample_type = default_sample_type;
  for (const HeapRecord& r : records) {
    ProfileSample s = HeapSample(r.stack, AverageSize(r), r.alloc_objects,
                                 r.alloc_objects - r.free_objects, rate, is_allocator);
    if (!AllZero(s)) p.samples.push_back(std::move(s));
  }
  return p;
}

ProfileData ContentionProfileData(std::vector<ContentionRecord> records, double ticks_per_second) {
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.cycles > b.cycles; });
  ProfileData p = ContentionHeader();
  for (const ContentionRecord& r : records) {
    if (r.count == 0 && r.cycles == 0) continue;
    ProfileSample s;
    s.stack = r.stack;
    s.values = {r.count, TicksToNanos(r.cycles, ticks_per_second)};
    p.samples.push_back(std::move(s));
  }
  return p;
}

ProfileData DeltaHeapProfiler::Next(const std::function<std::vector<HeapRecord>()>& snapshot,
                                    int64_t rate, const AllocatorFramePredicate& is_allocator) {
  // Taken before the snapshot, so that snapshots are compared in the order they were taken; an
  // older one handled late would look like falling totals.
  std::lock_guard lock(mu_);
  std::vector<HeapRecord> records = snapshot();
  std::erase_if(records, [](const HeapRecord& r) {
    return r.alloc_objects == 0 && r.alloc_bytes == 0 && r.free_objects == 0 && r.free_bytes == 0;
  });
  for (const HeapRecord& r : records) {
    State& st = by_key_[{r.stack, AverageSize(r)}];
    st.acc_allocs += r.alloc_objects;
    st.acc_inuse += r.alloc_objects - r.free_objects;
  }
  ProfileData p = HeapHeader(rate);
  for (const HeapRecord& r : records) {
    const int64_t size = AverageSize(r);
    State& st = by_key_[{r.stack, size}];
    // The first record of a key reports the sum and clears it, so a second one with the same key
    // stops here.
    if (st.acc_allocs == 0 && st.acc_inuse == 0) continue;  // done, or nothing to say
    const int64_t allocs = st.acc_allocs;
    const int64_t inuse = st.acc_inuse;
    st.acc_allocs = st.acc_inuse = 0;
    // With 15 allocations reported before and 20 now, 5 are fresh; inuse is not reduced this way.
    const int64_t fresh = allocs - st.reported_allocs;
    if (fresh < 0) continue;
    st.reported_allocs = allocs;
    ProfileSample s = HeapSample(r.stack, size, fresh, inuse, rate, is_allocator);
    if (!AllZero(s)) p.samples.push_back(std::move(s));
  }
  return p;
}

ProfileData DeltaContentionProfiler::Next(
    const std::function<std::vector<ContentionRecord>()>& snapshot, double ticks_per_second) {
  std::lock_guard lock(mu_);
  std::vector<ContentionRecord> records = snapshot();
  // Sets the order of the samples: a stack appears at the place of its record with the most
  // cycles.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.cycles > b.cycles; });
  for (const ContentionRecord& r : records) {
    State& st = by_stack_[r.stack];
    st.acc_count += r.count;
    st.acc_cycles += r.cycles;
  }
  ProfileData p = ContentionHeader();
  for (const ContentionRecord& r : records) {
    State& st = by_stack_[r.stack];
    if (st.acc_count == 0 && st.acc_cycles == 0) continue;
    const int64_t count = st.acc_count;
    // The running total is converted, not the difference, so cut fractions do not add up. At 3
    // ticks per ns, totals of 10, 20 and 30 ticks give 3, 6 and 10 ns, hence deltas of 3, 3 and 4;
    // converting 10 ticks each time would give only 9 in all.
    const int64_t nanos = TicksToNanos(st.acc_cycles, ticks_per_second);
    st.acc_count = st.acc_cycles = 0;
    const int64_t count_diff = count - st.reported_count;
    const int64_t nanos_diff = nanos - st.reported_nanos;
    // Stored even when no sample follows, so after a fall the next difference starts from the
    // lower value.
    st.reported_count = count;
    st.reported_nanos = nanos;
    if (count_diff < 0 || nanos_diff < 0 || (count_diff == 0 && nanos_diff == 0)) continue;
    ProfileSample s;
    s.stack = r.stack;
    s.values = {count_diff, nanos_diff};
    p.samples.push_back(std::move(s));
  }
  return p;
}

}  // namespace backend::profiling
