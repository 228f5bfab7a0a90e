/*
 * Replaces the process's allocator functions with wrappers that forward to the C library and
 * record a sample of the allocations. Account counts down a per-thread byte budget and calls
 * Sample once it is spent; Sample captures the stack, finds the bucket for that stack and size,
 * and links the block into a hash of live samples. A free looks its pointer up in that hash and
 * adds to the same bucket's free counters. Setup maps the tables, a positive g_rate publishes
 * them, and HeapRecords copies the buckets out without taking the lock.
 */
#include "backend/profiling/heap.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "backend/profiling/runtime/contention.h"
#include "backend/profiling/runtime/stack.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VK_HEAP_SAMPLER 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VK_HEAP_SAMPLER 0
#endif
#endif
#ifndef VK_HEAP_SAMPLER
#define VK_HEAP_SAMPLER 1
#endif

#if VK_HEAP_SAMPLER
// The C library's allocator under its own names, which stay reachable when
// the executable defines malloc and friends.
extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* ptr);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}
#endif

namespace backend::profiling {
namespace {

// Distinct (stack, size) records, and the open-addressing index over them.
constexpr uint32_t kMaxBuckets = 1u << 14;
// Twice kMaxBuckets, so the index is at most half full and a search for an absent key meets an
// empty slot.
constexpr uint32_t kBucketSlots = 1u << 15;
// Sampled blocks that are still allocated, and the chained index over them.
constexpr uint32_t kMaxLive = 1u << 18;
constexpr uint32_t kLiveSlots = 1u << 18;

// The key fields are written once, under g_lock, and buckets are not removed. The counters are
// atomic because CountFree and HeapRecords use them without the lock.
struct Bucket {
  uint64_t hash;
  uint64_t size;
  int32_t depth;
  uintptr_t pcs[kMaxRecordDepth];
  std::atomic<int64_t> alloc_objects;
  std::atomic<int64_t> alloc_bytes;
  std::atomic<int64_t> free_objects;
  std::atomic<int64_t> free_bytes;
};

struct LiveBlock {
  uintptr_t ptr;
  uint64_t size;
  uint32_t bucket;
  uint32_t next;  // index + 1 of the next block in the chain; 0 ends it
};

struct Tables {
  Bucket* buckets;
  uint32_t* bucket_slots;             // bucket index + 1; 0 = empty
  std::atomic<uint32_t>* live_heads;  // block index + 1; 0 = empty
  LiveBlock* live;
};

// Set once, before the rate first becomes positive (release/acquire on g_rate).
Tables g_tables{};
std::atomic<int64_t> g_rate{0};
std::atomic<uint32_t> g_bucket_count{0};
std::atomic<int64_t> g_live_count{0};
std::atomic<int64_t> g_dropped{0};
// Guards insertion and removal (never held while allocating).
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
uint32_t g_live_high = 0;  // blocks ever handed out (guarded by g_lock)
uint32_t g_live_free = 0;  // free list of blocks, index + 1 (guarded by g_lock)

// Zeroed in a new thread, so the first allocation counted there enters Sample, which seeds the
// generator.
struct ThreadState {
  int64_t until_next;  // bytes left before the next sample
  uint64_t rng;
  int32_t exempt;
  bool ready;
  bool busy;  // inside the sampler (the unwinder may allocate)
};
// A dynamic TLS model could allocate on first access and so call back into malloc; initial-exec
// reads a fixed offset from the thread pointer.
__thread ThreadState tls_state __attribute__((tls_model("initial-exec")));

void Lock() {
  int spins = 0;
  while (g_lock.test_and_set(std::memory_order_acquire)) {
    if (++spins > 64) sched_yield();
  }
}
void Unlock() { g_lock.clear(std::memory_order_release); }

uint64_t NextRandom(ThreadState& s) {
  // xorshift64*
  s.rng ^= s.rng >> 12;
  s.rng ^= s.rng << 25;
  s.rng ^= s.rng >> 27;
  return s.rng * 2685821657736338717ull;
}

// A gap drawn from the exponential distribution with mean `rate`.
int64_t NextGap(ThreadState& s, int64_t rate) {
  // A gap of 0 sends the next allocation of any size to Sample, which is how rate 1 samples
  // everything.
  if (rate <= 1) return 0;
  // Adding one keeps u above zero and the logarithm finite. With rate 524288, u = 0.5 gives 0.693
  // * 524288, a gap of 363408 bytes; u = 1 gives 0.
  const double u = static_cast<double>((NextRandom(s) >> 11) + 1) * 0x1.0p-53;  // (0, 1]
  const double gap = -std::log(u) * static_cast<double>(rate);
  return gap > 1e15 ? static_cast<int64_t>(1e15) : static_cast<int64_t>(gap);
}

uint32_t LiveSlot(uintptr_t p) {
  // The shift by 46 leaves 18 of the 64 bits, an index below kLiveSlots (1 << 18). A larger
  // kLiveSlots needs a smaller shift.
  return static_cast<uint32_t>(((p >> 4) * 0x9e3779b97f4a7c15ull) >> 46) & (kLiveSlots - 1);
}

uint64_t StackHash(const uintptr_t* pcs, int depth, uint64_t size) {
  uint64_t h = 1469598103934665603ull ^ size;
  for (int i = 0; i < depth; ++i) h = (h ^ pcs[i]) * 1099511628211ull;
  return h;
}

// REQUIRES: g_lock held. Returns the bucket index, or kMaxBuckets when full.
uint32_t FindOrAddBucket(const uintptr_t* pcs, int depth, uint64_t size) {
  const uint64_t h = StackHash(pcs, depth, size);
  // Linear probing from the low 15 bits of the hash. Entries are not deleted, so the first empty
  // slot proves that the key is absent.
  uint32_t slot = static_cast<uint32_t>(h) & (kBucketSlots - 1);
  for (uint32_t probes = 0; probes < kBucketSlots; ++probes) {
    uint32_t& entry = g_tables.bucket_slots[slot];
    if (entry == 0) {
      const uint32_t index = g_bucket_count.load(std::memory_order_relaxed);
      if (index >= kMaxBuckets) return kMaxBuckets;
      Bucket& b = g_tables.buckets[index];
      b.hash = h;
      b.size = size;
      b.depth = depth;
      std::memcpy(b.pcs, pcs, sizeof(uintptr_t) * depth);
      entry = index + 1;
      // Published last, with release: HeapRecords loads the count with acquire and reads the
      // buckets below it without the lock, so their key fields must be complete by now.
      g_bucket_count.store(index + 1, std::memory_order_release);
      return index;
    }
    const Bucket& b = g_tables.buckets[entry - 1];
    if (b.hash == h && b.size == size && b.depth == depth &&
        std::memcmp(b.pcs, pcs, sizeof(uintptr_t) * depth) == 0) {
      return entry - 1;
    }
    slot = (slot + 1) & (kBucketSlots - 1);
  }
  return kMaxBuckets;
}

// REQUIRES: g_lock held.
bool Track(uintptr_t p, uint64_t size, uint32_t bucket) {
  // Released entries are reused before fresh ones are taken. With kMaxLive blocks in use this
  // returns false and changes nothing.
  uint32_t index;
  if (g_live_free != 0) {
    index = g_live_free - 1;
    g_live_free = g_tables.live[index].next;
  } else if (g_live_high < kMaxLive) {
    index = g_live_high++;
  } else {
    return false;
  }
  std::atomic<uint32_t>& head = g_tables.live_heads[LiveSlot(p)];
  g_tables.live[index] = LiveBlock{p, size, bucket, head.load(std::memory_order_relaxed)};
  head.store(index + 1, std::memory_order_release);
  g_live_count.fetch_add(1, std::memory_order_relaxed);
  return true;
}

struct Untracked {
  bool found = false;
  uint64_t size = 0;
  uint32_t bucket = 0;
};

// Removes `p` from the sampled blocks. Does not count the free.
Untracked Untrack(uintptr_t p) {
  Untracked out;
  std::atomic<uint32_t>& head = g_tables.live_heads[LiveSlot(p)];
  // An empty chain is settled without the lock. The caller still owns `p`, so no other thread can
  // be adding it now.
  if (head.load(std::memory_order_acquire) == 0) return out;
  Lock();
  uint32_t prev = 0;
  for (uint32_t at = head.load(std::memory_order_relaxed); at != 0;) {
    LiveBlock& block = g_tables.live[at - 1];
    if (block.ptr == p) {
      // `prev` is 0 at the head of the chain, otherwise index + 1 of the block before. Unlinking
      // must come before block.next is reused for the free list.
      if (prev == 0) {
        head.store(block.next, std::memory_order_release);
      } else {
        g_tables.live[prev - 1].next = block.next;
      }
      out = Untracked{true, block.size, block.bucket};
      block.next = g_live_free;
      g_live_free = at;
      g_live_count.fetch_sub(1, std::memory_order_relaxed);
      break;
    }
    prev = at;
    at = block.next;
  }
  Unlock();
  return out;
}

void CountFree(const Untracked& u) {
  Bucket& b = g_tables.buckets[u.bucket];
  b.free_objects.fetch_add(1, std::memory_order_relaxed);
  b.free_bytes.fetch_add(static_cast<int64_t>(u.size), std::memory_order_relaxed);
}

__attribute__((noinline)) void Sample(void* p, size_t size, const void* return_address) {
  ThreadState& s = tls_state;
  // Acquire pairs with the release in EnableHeapSampling: a positive rate here means that g_tables
  // is visible.
  const int64_t rate = g_rate.load(std::memory_order_acquire);
  if (!s.ready) {
    s.ready = true;
    s.rng = (reinterpret_cast<uintptr_t>(&s) * 0x9e3779b97f4a7c15ull) ^
            static_cast<uint64_t>(clock()) ^ 0x2545f4914f6cdd1dull;
    if (s.rng == 0) s.rng = 1;
    // A thread's first allocation is charged against a fresh gap rather than sampled outright.
    // With a gap of 1000, one of 64 bytes leaves 936 and returns, while one of 4096 bytes goes on.
    s.until_next = NextGap(s, rate) - static_cast<int64_t>(size);
    if (s.until_next > 0) return;
  }
  // Drawn before the checks, so exempt and nested allocations start a new gap too. The busy flag
  // ends the recursion when CaptureStack itself allocates.
  s.until_next = NextGap(s, rate);
  if (s.busy || s.exempt > 0 || rate <= 0) return;
  s.busy = true;
  uintptr_t pcs[kMaxRecordDepth];
  const int depth = CaptureStack(return_address, pcs, kMaxRecordDepth);
  Lock();
  const uint32_t bucket = FindOrAddBucket(pcs, depth, size);
  // When Track has no room, a bucket just added stays at zero counts, and HeapRecords skips it.
  const bool tracked = bucket < kMaxBuckets && Track(reinterpret_cast<uintptr_t>(p), size, bucket);
  if (tracked) {
    // Counted before the lock is released, so that a free of the block on
    // another thread is counted after its allocation.
    Bucket& b = g_tables.buckets[bucket];
    b.alloc_objects.fetch_add(1, std::memory_order_relaxed);
    b.alloc_bytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  }
  Unlock();
  if (!tracked) g_dropped.fetch_add(1, std::memory_order_relaxed);
  s.busy = false;
}

inline void Account(void* p, size_t size, const void* return_address) {
  // Relaxed is enough here, since Sample reloads the rate with acquire before it touches the
  // tables.
  if (__builtin_expect(g_rate.load(std::memory_order_relaxed) <= 0, 1) || p == nullptr) return;
  ThreadState& s = tls_state;
  s.until_next -= static_cast<int64_t>(size);
  if (s.until_next > 0) return;
  Sample(p, size, return_address);
}

inline void ForgetFreed(void* p) {
  if (__builtin_expect(g_live_count.load(std::memory_order_relaxed) == 0, 1) || p == nullptr) {
    return;
  }
  const Untracked u = Untrack(reinterpret_cast<uintptr_t>(p));
  if (u.found) CountFree(u);
}

template <typename T>
T* MapArray(size_t n) {
  // Mapped directly, without going through the malloc that is being sampled. Anonymous pages read
  // as zero, so every index starts out empty.
  void* p = mmap(nullptr, sizeof(T) * n, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<T*>(p);
}

// Unused in sanitizer builds, where the allocator is the sanitizer's own.
[[maybe_unused]] bool Setup() {
  PrepareStackCapture();
  Tables t;
  t.buckets = MapArray<Bucket>(kMaxBuckets);
  t.bucket_slots = MapArray<uint32_t>(kBucketSlots);
  t.live_heads = MapArray<std::atomic<uint32_t>>(kLiveSlots);
  t.live = MapArray<LiveBlock>(kMaxLive);
  if (!t.buckets || !t.bucket_slots || !t.live_heads || !t.live) return false;
  g_tables = t;
  // A child forked while another thread held the lock would wait forever.
  pthread_atfork(Lock, Unlock, Unlock);
  return true;
}

}  // namespace

bool EnableHeapSampling(int64_t rate) {
#if VK_HEAP_SAMPLER
  // Setup runs once even with concurrent callers, and a failure is remembered, not retried. Later
  // calls change the rate and keep the records.
  static const bool ready = Setup();
  if (!ready) return false;
  g_rate.store(rate > 0 ? rate : 0, std::memory_order_release);
  return true;
#else
  (void)rate;
  return false;
#endif
}

int64_t HeapSampleRate() { return g_rate.load(std::memory_order_relaxed); }

int64_t DroppedHeapSamples() { return g_dropped.load(std::memory_order_relaxed); }

std::vector<HeapRecord> HeapRecords() {
  std::vector<HeapRecord> out;
  // Zero before the first sample, so no table is touched until sampling has been set up. Other
  // threads may keep counting during the copy, so the four counters of a record need not belong to
  // one instant.
  const uint32_t n = g_bucket_count.load(std::memory_order_acquire);
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const Bucket& b = g_tables.buckets[i];
    HeapRecord r;
    r.alloc_objects = b.alloc_objects.load(std::memory_order_relaxed);
    r.alloc_bytes = b.alloc_bytes.load(std::memory_order_relaxed);
    r.free_objects = b.free_objects.load(std::memory_order_relaxed);
    r.free_bytes = b.free_bytes.load(std::memory_order_relaxed);
    if (r.alloc_objects == 0 && r.alloc_bytes == 0 && r.free_objects == 0 && r.free_bytes == 0) {
      continue;
    }
    r.stack.assign(b.pcs, b.pcs + b.depth);
    out.push_back(std::move(r));
  }
  return out;
}

// A counter, so exemptions nest. It is per thread, so an exemption must end on the thread that
// made it.
HeapSamplingExemption::HeapSamplingExemption() { ++tls_state.exempt; }
HeapSamplingExemption::~HeapSamplingExemption() { --tls_state.exempt; }

}  // namespace backend::profiling

#if VK_HEAP_SAMPLER
using backend::profiling::Account;
using backend::profiling::ForgetFreed;

extern "C" {

void* malloc(size_t size) noexcept {
  void* p = __libc_malloc(size);
  // Taken in the wrapper itself, so that the recorded stack starts at malloc's caller.
  Account(p, size, __builtin_return_address(0));
  return p;
}

void free(void* p) noexcept {
  // Must precede the real free: afterwards another thread could receive and sample the same
  // address, and this call would remove that new entry.
  ForgetFreed(p);
  __libc_free(p);
}

void* calloc(size_t n, size_t size) noexcept {
  void* p = __libc_calloc(n, size);
  // The product cannot have wrapped when `p` is non-null, because calloc fails on overflow.
  Account(p, n * size, __builtin_return_address(0));
  return p;
}

void* realloc(void* old, size_t size) noexcept {
  using backend::profiling::Untracked;
  Untracked was;
  if (old != nullptr && backend::profiling::g_live_count.load(std::memory_order_relaxed) != 0) {
    // Removed before the call for the same reason as in free: the old address may be reused as
    // soon as realloc gives it up.
    was = backend::profiling::Untrack(reinterpret_cast<uintptr_t>(old));
  }
  void* p = __libc_realloc(old, size);
  if (p == nullptr && size != 0 && old != nullptr) {
    // The old block is still there: keep it sampled.
    if (was.found) {
      backend::profiling::Lock();
      // Another thread may have taken the entry released above. If no room is left, the block is
      // counted as freed now, because its real free will not find it.
      bool kept = backend::profiling::Track(reinterpret_cast<uintptr_t>(old), was.size, was.bucket);
      backend::profiling::Unlock();
      if (!kept) backend::profiling::CountFree(was);
    }
    return p;
  }
  // A successful realloc counts as a free of the old size and an allocation of the new one, even
  // if the block did not move. When size is 0 and the result is null, the free is counted and
  // Account ignores the null.
  if (was.found) backend::profiling::CountFree(was);
  Account(p, size, __builtin_return_address(0));
  return p;
}

void* reallocarray(void* old, size_t n, size_t size) noexcept {
  size_t total;
  if (__builtin_mul_overflow(n, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(old, total);
}

void* memalign(size_t alignment, size_t size) noexcept {
  void* p = __libc_memalign(alignment, size);
  Account(p, size, __builtin_return_address(0));
  return p;
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  void* p = __libc_memalign(alignment, size);
  Account(p, size, __builtin_return_address(0));
  return p;
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  // Errors are returned, not put in errno, and `out` is left alone. An alignment of 24 is a
  // multiple of 8 but no power of two: 24 & 23 is 16.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) {
    return EINVAL;
  }
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  Account(p, size, __builtin_return_address(0));
  *out = p;
  return 0;
}

void* valloc(size_t size) noexcept {
  void* p = __libc_valloc(size);
  Account(p, size, __builtin_return_address(0));
  return p;
}

void* pvalloc(size_t size) noexcept {
  void* p = __libc_pvalloc(size);
  Account(p, size, __builtin_return_address(0));
  return p;
}

}  // extern "C"
#endif
